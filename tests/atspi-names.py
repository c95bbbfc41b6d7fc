#!/usr/bin/python3
"""Reads the window through the accessibility bus, as a screen reader does:
the address box, the log and the progress bar must each have a name.

Run inside a D-Bus session on an X display with a window manager:
    desktop.sh dbus-run-session -- atspi-names.py PATH/TO/quillmar
"""
import os
import subprocess
import sys
import time

import pyatspi

STARTUP = 20.0  # seconds for the window to show up on the bus

EXPECTED = [
    ("text", "Address:"),
    ("text", "Log"),
    ("progress bar", "Progress"),
]


def controls(node, found):
    for child in node:
        if child is None:
            continue
        found.append((child.getRoleName(), child.name))
        controls(child, found)
    return found


def find_window(name):
    deadline = time.monotonic() + STARTUP
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name.lower() == name.lower():
                found = controls(app, [])
                if any(role == "progress bar" for role, _ in found):
                    return found
        time.sleep(0.1)
    return None


def main():
    program = sys.argv[1]
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    window = subprocess.Popen([program], env=dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"))
    try:
        found = find_window(os.path.basename(program))
        if found is None:
            print("atspi-names: the window never appeared on the accessibility bus", file=sys.stderr)
            return 1
        missing = [entry for entry in EXPECTED if entry not in found]
        if missing:
            print("atspi-names: missing %s; the bus shows %s" % (missing, found), file=sys.stderr)
            return 1
        print("atspi-names: %s" % EXPECTED)
        return 0
    finally:
        window.terminate()
        window.wait()
        bus.terminate()
        bus.wait()


if __name__ == "__main__":
    sys.exit(main())
