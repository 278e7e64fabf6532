"""The managed command-line tool's own answers: "-h" and "studio desktop-capabilities --json".

Faults for the tool begin with "tool_", which the backend never reads:

- tool_help=VARIANT and tool_caps=VARIANT change what "-h" and the capability document do:
  exitN (the usual output, then exit code N), hang (never end), raw (plain text, not JSON),
  junk (a log line before the output), two (the output twice), big (the output padded past
  64 KiB with white space);
- tool_protocol=N, tool_manageability=N and tool_version=V change the document's members.

invocation_log=PATH appends one JSON line per start of the tool: its pid, its arguments and the
studio-home variables it was given.
"""

import json
import os
import sys
import time

from vozev import faults

# The file an update leaves in the environment with the version it brought.
VERSION_FILE = "standin_version"


def reported_version(default):
    """The version an update left in this environment, else `default`."""
    try:
        with open(os.path.join(sys.prefix, VERSION_FILE), "r", encoding="utf-8") as f:
            value = f.read().strip()
            return value or default
    except OSError:
        return default


USAGE = """usage: vozev studio --api-only -H HOST -p PORT
       vozev studio provision-desktop-auth
       vozev studio desktop-capabilities --json
       vozev studio update
"""

# The backend build this stand-in plays; its health document reports the same version.
VERSION = "2026.10.11+202612110121.brix"

# Past the 64 KiB a pipe holds, so a reader that waits for the exit before reading would block us.
BIG_OUTPUT = 70000


def note_invocation(argv):
    log = faults.text("invocation_log")
    if not log:
        return
    record = {"pid": os.getpid(), "argv": argv,
              "env": {name: os.environ.get(name) for name in ("VOZEV_STUDIO_HOME", "STUDIO_HOME")}}
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def capability_document():
    return {
        "desktop_protocol_version": int(faults.number("tool_protocol", 1)),
        "desktop_manageability_version": int(faults.number("tool_manageability", 2)),
        "supports_api_only": True,
        "supports_provision_desktop_auth": True,
        "supports_desktop_backend_ownership": True,
        "studio_install_ok": True,
        "version": reported_version(faults.text("tool_version", VERSION)),
    }


def _answer(text, variant):
    """Prints `text` as the variant says and returns the exit code."""
    out = sys.stdout
    if variant == "hang":
        out.flush()
        while True:
            time.sleep(60)
    if variant == "raw":
        out.write("all capabilities present\n")
        return 0
    if variant == "junk":
        out.write("INFO: loading the studio configuration\n")
    out.write(text)
    if variant == "two":
        out.write(text)
    if variant == "big":
        out.write(" " * BIG_OUTPUT + "\n")
    out.flush()
    if variant.startswith("exit"):
        return int(variant[4:] or "1")
    return 0


def help_command():
    return _answer(USAGE, faults.text("tool_help", ""))


def desktop_capabilities():
    return _answer(json.dumps(capability_document()) + "\n", faults.text("tool_caps", ""))


def control_mode():
    """The running backend's mode from the control file, re-read on every request."""
    path = faults.text("control")
    if not path:
        return ""
    try:
        with open(path, "r", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def hold_while_stalled(limit=600.0):
    """Keeps a request waiting while the control file says "stalled"."""
    end = time.monotonic() + limit
    while control_mode() == "stalled" and time.monotonic() < end:
        time.sleep(0.02)

