"""Where the studio home and its small files lie."""

import hashlib
import os
import secrets


def studio_home():
    custom = os.environ.get("VOZEV_STUDIO_HOME", "").strip()
    if custom:
        return custom
    return os.path.join(os.path.expanduser("~"), ".vozev-ai", "studio")


def secret_path():
    return os.path.join(studio_home(), "auth", ".desktop_secret")


def read_secret():
    try:
        with open(secret_path(), "r", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


def write_secret():
    path = secret_path()
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(secrets.token_urlsafe(32) + "\n")
    os.replace(tmp, path)
    return path


def install_id():
    try:
        with open(os.path.join(studio_home(), "share", "studio_install_id"), "r", encoding="utf-8") as f:
            value = f.read().strip()
            return value or None
    except OSError:
        return None


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
