"""Fault scenarios chosen by the test through STUDIO_STANDIN_FAULTS."""

import os


def _parse(text):
    faults = {}
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        name, _, value = item.partition("=")
        faults[name.strip()] = value.strip() if value else True
    return faults


FAULTS = _parse(os.environ.get("STUDIO_STANDIN_FAULTS", ""))


def on(name):
    return name in FAULTS


def number(name, default=0.0):
    value = FAULTS.get(name)
    if value is None or value is True:
        return default
    return float(value)


def text(name, default=None):
    value = FAULTS.get(name)
    return default if value is None or value is True else value
