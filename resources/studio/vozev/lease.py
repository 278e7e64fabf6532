"""Native path leases, checked as the studio backend checks them.

The desktop shell hands this backend a secret at spawn (VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET,
base64url without padding, 32 bytes). A lease is base64url(payload JSON) "." base64url(HMAC-SHA-256
of that encoded text under the raw secret). The payload holds exactly fifteen keys in a fixed order.

Run as `python -m vozev.lease` it reads one lease a line on standard input and prints, for each,
"ok <operation> <canonical path>" or "refused: <reason>".
"""

import base64
import binascii
import hashlib
import hmac
import json
import os
import re
import sys
import time

SECRET_VARIABLE = "VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET"
LIFETIME_MS = 120000

OPERATIONS = ("validate-model", "load-model", "dataset-preview", "dataset-import", "attach", "link-documents",
              "reveal", "open")
KINDS = ("model", "dataset", "attachment", "document-folder", "artifact")
PATH_TYPES = ("file", "directory")
SOURCES = ("dialog", "drop", "deep-link", "file-association", "artifact")

INT = "integer"
TEXT = "string"
# Each key with the types its value may have, in the order the payload must list them.
KEYS = (
    ("version", (INT,)),
    ("operation", (TEXT,)),
    ("canonical_path", (TEXT,)),
    ("path_kind", (TEXT,)),
    ("path_type", (TEXT,)),
    ("source_kind", (TEXT,)),
    ("token_id_hash", (TEXT,)),
    ("issued_at_ms", (INT,)),
    ("expires_at_ms", (INT,)),
    ("nonce", (TEXT,)),
    ("display_label", (TEXT,)),
    ("size_bytes", (INT, None)),
    ("modified_ms", (INT, None)),
    ("device_id", (TEXT, None)),
    ("file_id", (TEXT, None)),
)

_BASE64URL = re.compile(r"^[A-Za-z0-9_-]*$")
_HEX64 = re.compile(r"^[0-9a-f]{64}$")
_HEX32 = re.compile(r"^[0-9a-f]{32}$")


class LeaseError(Exception):
    pass


def b64url_decode(text):
    """Strict base64url without padding: only the URL alphabet, and only its canonical form."""
    if not _BASE64URL.match(text) or len(text) % 4 == 1:
        raise LeaseError("not base64url")
    try:
        data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (binascii.Error, ValueError):
        raise LeaseError("not base64url")
    if base64.urlsafe_b64encode(data).decode("ascii").rstrip("=") != text:
        raise LeaseError("not base64url")
    return data


def secret_from_environment():
    value = os.environ.get(SECRET_VARIABLE)
    if not value:
        return None
    try:
        secret = b64url_decode(value)
    except LeaseError:
        return None
    return secret if len(secret) == 32 else None


def _type_of(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return INT
    if isinstance(value, str):
        return TEXT
    return "other"


def _unique_pairs(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise LeaseError("duplicate key %s" % key)
        seen.add(key)
    return pairs


def verify(lease, secret, now_ms=None):
    """The payload of a lease signed with `secret` and still good at `now_ms`, as (key, value) pairs
    in their order; LeaseError names what is wrong."""
    if not isinstance(lease, str):
        raise LeaseError("not a lease")
    parts = lease.split(".")
    if len(parts) != 2:
        raise LeaseError("not two parts")
    payload_text, signature_text = parts
    signature = b64url_decode(signature_text)
    expected = hmac.new(secret, payload_text.encode("ascii"), hashlib.sha256).digest()
    if len(signature) != len(expected) or not hmac.compare_digest(signature, expected):
        raise LeaseError("bad signature")
    try:
        pairs = json.loads(b64url_decode(payload_text).decode("utf-8"), object_pairs_hook=_unique_pairs)
    except (UnicodeDecodeError, ValueError):
        raise LeaseError("payload is not JSON")
    if not isinstance(pairs, list):
        raise LeaseError("payload is not an object")
    names = [key for key, _ in pairs]
    if names != [key for key, _ in KEYS]:
        raise LeaseError("keys differ: %s" % ",".join(names))
    for (key, value), (_, allowed) in zip(pairs, KEYS):
        if _type_of(value) not in allowed:
            raise LeaseError("%s has the wrong type" % key)
    payload = dict(pairs)
    if payload["version"] != 1:
        raise LeaseError("unknown version")
    for key, names_allowed in (("operation", OPERATIONS), ("path_kind", KINDS), ("path_type", PATH_TYPES),
                               ("source_kind", SOURCES)):
        if payload[key] not in names_allowed:
            raise LeaseError("unknown %s" % key)
    if not _HEX64.match(payload["token_id_hash"]) or not _HEX32.match(payload["nonce"]):
        raise LeaseError("malformed hash or nonce")
    if payload["expires_at_ms"] != payload["issued_at_ms"] + LIFETIME_MS:
        raise LeaseError("wrong lifetime")
    now = int(time.time() * 1000) if now_ms is None else now_ms
    if now >= payload["expires_at_ms"]:
        raise LeaseError("expired")
    return pairs


def main():
    secret = secret_from_environment()
    if secret is None:
        print("refused: no lease secret")
        return 1
    for line in sys.stdin:
        lease = line.strip()
        if not lease:
            continue
        try:
            payload = dict(verify(lease, secret))
            print("ok %s %s" % (payload["operation"], payload["canonical_path"]), flush=True)
        except LeaseError as error:
            print("refused: %s" % error, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
