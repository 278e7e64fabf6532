"""`studio update`: brings the managed environment up to date and reports in the installer protocol.

The stand-in has nothing to download; it reports its steps on both streams, and its faults
(STUDIO_STANDIN_FAULTS, items named update_*) play the ways a real update ends.
"""

import glob
import json
import os
import shutil
import sys
import sysconfig
import time

from vozev import faults, home
from vozev.tool import VERSION_FILE, reported_version

def _out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def _err(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def _write_version(version):
    path = os.path.join(sys.prefix, VERSION_FILE)
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(version + "\n")
    os.replace(path + ".new", path)
    # A new release brings new package metadata, which is what tells an install apart.
    site = sysconfig.get_paths()["purelib"]
    for old in glob.glob(os.path.join(site, "vozev-*.dist-info")):
        shutil.rmtree(old, ignore_errors=True)
    meta = os.path.join(site, "vozev-%s.dist-info" % version)
    os.makedirs(meta, exist_ok=True)
    with open(os.path.join(meta, "METADATA"), "w", encoding="utf-8") as f:
        f.write("Metadata-Version: 2.1\nName: vozev\nVersion: %s\n" % version)


def _leave_stage(kind):
    """Leaves the backup of a background update: the environment as it was, and its state file."""
    studio = home.studio_home()
    prev = os.path.join(studio, ".update-prev")
    os.makedirs(prev, exist_ok=True)
    backup = os.path.join(prev, "vozev_studio")
    if not os.path.exists(backup):
        shutil.copytree(sys.prefix, backup, symlinks=True)
    if kind == "confirmed":
        name, document = "CONFIRMED.json", {"confirmed_at": int(time.time())}
    else:
        name, document = "PENDING.json", {"previous_entries": ["vozev_studio"]}
    with open(os.path.join(prev, name), "w", encoding="utf-8") as f:
        json.dump(document, f)


def run():
    dump = faults.text("update_env_dump")
    if dump:
        with open(dump, "w", encoding="utf-8") as f:
            json.dump(dict(os.environ), f)
    from vozev.tool import VERSION
    current = reported_version(VERSION)
    _out("[TAURI:STEP] Checking for studio updates")
    _out("[TAURI:PROGRESS] Installed version %s" % current)
    _err("update: using the offline package source")
    _err("[TAURI:STEP] not a step on this stream")
    _out("[TAURI:DIAG] update_source=offline")
    if faults.on("update_hang"):
        time.sleep(86400)
    errors = faults.text("update_error")
    if errors:
        for text in errors.split("|"):
            _out("[TAURI:ERROR] %s" % text)
        return 1
    if faults.on("update_blank_error"):
        _out("[TAURI:ERROR]    ")
        return 1
    if faults.on("update_exit"):
        return int(faults.number("update_exit", 1))
    stage = faults.text("update_stage")
    if stage:
        _leave_stage(stage)
    target = faults.text("update_to")
    if target:
        _out("[TAURI:STEP] Updating the studio")
        _write_version(target)
        _out("[TAURI:PROGRESS] Updated to %s" % target)
    else:
        _out("The studio is up to date.")
    return 0
