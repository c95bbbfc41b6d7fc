#!/usr/bin/python3
"""The station window on a desktop, read from outside over the accessibility
bus and driven with real input (xdotool, the window manager's close), with
simulated adapters.

    desktop.sh dbus-run-session -- station-desktop.py MODE QUILLMAR_SIM QUILLMAR_STATION SCREENINK

MODE run: three adapters, two boards each, the third's boards failing their
CRC check and the second pulled out and plugged back once its boards are
done: every tile goes waiting -> flashing -> passed -> remove -> waiting, the
third shows FAILED with the outcome, the counts are the records' at the end.
MODE wait / stop: closed during an update, the question answered "Wait for
them" (the update ends flashed, then the window closes) or "Stop them now"
(called off at once); either way no port is left locked.
"""
import glob
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

import pyatspi

TTY = {"run": 80, "wait": 86, "stop": 87, "scan": 88}


def walk(node, found):
    for child in node:
        if child is None:
            continue
        found.append(child)
        walk(child, found)
    return found


def app_named(name):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == name:
            return app
    return None


def wait_for(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.25)
    raise SystemExit("station-desktop: timed out waiting for %s" % what)


_tile_labels = {}
_tile_nodes = {}


def tiles(app, count=1):
    """Every tile's labels: {tile name: {label name: its text}}. The labels
    are found once, then only their texts are read: walking the whole tree
    at every look would keep the machine busy enough to make the simulated
    boards' replies late."""
    if len(_tile_labels) < count:
        _tile_labels.clear()
        for node in walk(app, []):
            if node.name.startswith("Slot "):
                _tile_nodes[node.name] = node
                _tile_labels[node.name] = {c.name: c for c in walk(node, []) if c.getRoleName() == "label"}
    return {name: {label: node.description for label, node in labels.items()}
            for name, labels in _tile_labels.items()}


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def click(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 2), str(box.y + box.height // 2),
                    "click", "1"], check=True)


def button(app, name):
    for node in walk(app, []):
        if node.getRoleName() == "push button" and node.name == name and \
                node.getState().contains(pyatspi.STATE_SHOWING):
            return node
    return None


def main():
    mode, sim, station = sys.argv[1], os.path.realpath(sys.argv[2]), os.path.realpath(sys.argv[3])
    global SCREENINK
    SCREENINK = os.path.realpath(sys.argv[4])
    work = tempfile.mkdtemp()
    with open(os.path.join(work, "fw.bin"), "wb") as f:
        f.write(os.urandom(4096))
    records = os.path.join(work, "records.sqlite")
    tty = TTY[mode]
    profile = {"image": "fw.bin", "records": records}
    if mode == "scan":
        profile.update({"trigger": "stdin", "slots": [{"port": "ttyACM%d" % tty}]})
    with open(os.path.join(work, "station.json"), "w") as f:
        json.dump(profile, f)
    lock_pattern = "/var/lock/LCK..ttyACM%d" % tty
    if mode == "run":
        faults = ["--adapters", "3", "--boards", "2:1500:2000", "--unplug", "2:26000", "--replug", "2:29000",
                  "--only", "3", "--wrong-crc"]
    else:
        faults = ["--adapters", "1", "--boards", "1:500:2000", "--commit-ms", "1500"]
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
    # The names and states read below are the window's own English, also
    # when the test is started by hand from a desktop in another language.
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", XDG_STATE_HOME=work,
               LC_ALL="C.UTF-8", LANGUAGE="", QUILLMAR_LANGUAGE="")
    window = subprocess.Popen([sim, "--tty", "ttyACM%d" % tty] + faults + ["--", station, "station.json"],
                              cwd=work, env=env)
    try:
        app = wait_for("the window on the bus", lambda: app_named("quillmar-station"), 30)
        start = wait_for("Start", lambda: button(app, "Start"), 30)
        if mode == "run":
            # The size the tiles are measured at: the line's screens.
            subprocess.run(["wmctrl", "-r", "quillmar-station", "-e", "0,0,0,1400,900"], check=True)
            time.sleep(1)
            before = small_states(app, lambda state: state == "adapter ready")
            # Start may make the tiles anew: they are looked up again then.
            _tile_labels.clear()
            _tile_nodes.clear()
        click(start)
        if mode == "run":
            return check_run(app, window, records, before)
        if mode == "scan":
            return check_scan(app, window, records)
        return check_close(app, window, mode, records, lock_pattern)
    finally:
        if window.poll() is None:
            window.terminate()
            window.wait()
        bus.terminate()
        bus.wait()


def unplugged_in(history):
    return any(state.endswith("no adapter") for state in history)


SCREENINK = None
# A line of text with both an ascender and a descender ("adapter ready",
# "passed:") is inked over nearly its font's whole em: 0.95 of it in DejaVu
# Sans, Debian's default, as the pixels drawn at a known size show.
EM_INKED = 0.95


def drawn_points(node):
    """The points a label's first line of text is drawn at, from the ink on
    the screen: at-spi gives a label's box, not its font."""
    out = subprocess.run([SCREENINK] + [str(v) for v in extents(node)], check=True, capture_output=True,
                         text=True).stdout.split()
    ink, dpi = int(out[0]), float(out[1])
    return ink * 72.0 / dpi / EM_INKED


def small_states(app, which):
    """The tiles whose state, one of which, is drawn under 24 pt: {tile: (state, points)}."""
    small = {}
    for name, labels in tiles(app, 3).items():
        state = labels.get("State", "")
        if which(state):
            points = drawn_points(_tile_labels[name]["State"])
            if points < 24:
                small[name] = (state, round(points, 1))
    return small


def check_run(app, window, records, small_before):
    seen = {}
    heights = {}

    def finished():
        now = tiles(app, 3)
        for name, node in _tile_nodes.items():
            heights.setdefault(name, set()).add(extents(node)[3])
        for name, labels in now.items():
            history = seen.setdefault(name, [])
            state = labels.get("State", "")
            if not history or history[-1] != state:
                history.append(state)
        done = len(now) == 3 and all(
            int(labels.get("Passed") or 0) + int(labels.get("Failed") or 0) == 2
            and labels.get("State", "").endswith("waiting for a board") for labels in now.values())
        return done and any(unplugged_in(h) for h in seen.values()) and now

    began = time.monotonic()
    try:
        final = wait_for("six boards and a replug", finished, 150)
    except SystemExit:
        print("station-desktop: after %.0f s, states seen %s; now %s"
              % (time.monotonic() - began, json.dumps(seen, ensure_ascii=False), tiles(app)), file=sys.stderr)
        raise
    print("station-desktop: states seen %s" % json.dumps(seen, ensure_ascii=False))
    failures = []
    # The counts are the records' (a loaded machine may fail a board of the
    # good adapters too: then the tile must say so as the records do).
    kept = {}
    for slot, ok in sqlite3.connect(records).execute("SELECT slot, ok FROM records WHERE outcome != 'started'"):
        counts = kept.setdefault(slot.rsplit("-usb-", 1)[-1].rsplit(":", 1)[0], [0, 0])
        counts[0 if ok else 1] += 1
    for name, labels in final.items():
        socket = name[len("Slot usb-"):]
        shown = [int(labels["Passed"]), int(labels["Failed"])]
        if kept.get(socket) != shown:
            failures.append("%s counts %s, the records %s" % (name, shown, kept.get(socket)))
    if final["Slot usb-0:3"]["Failed"] != "2":
        failures.append("the failing adapter's tile shows %s" % final["Slot usb-0:3"])
    if "FAILED: CRC mismatch: remove the board" not in seen["Slot usb-0:3"]:
        failures.append("no FAILED with its outcome: %s" % seen["Slot usb-0:3"])
    if not any("passed: remove the board" in h for h in seen.values()):
        failures.append("no board passed")
    for name, history in seen.items():
        at = 0
        # The verdict stays beside the later states until the next board.
        steps = [lambda s: s == "waiting for a board", lambda s: s == "flashing",
                 lambda s: s.endswith(": remove the board"),
                 lambda s: s.startswith(("passed: ", "FAILED")) and s.endswith(": waiting for a board")]
        # A board already in the fixture is taken the moment the records
        # have opened: the first waiting may pass between two looks.
        if history and history[0] == "flashing":
            at = 1
        for state in history:
            if at < 4 and steps[at](state):
                at += 1
        if at < 4:
            failures.append("%s went %s, not waiting, flashing, a verdict, remove, waiting beside it"
                            % (name, history))
        if not final[name]["Adapter"].startswith("QUILLMAR-SIM-"):
            failures.append("%s adapter %r" % (name, final[name]["Adapter"]))
    # Through every state, a long verdict among them, each tile keeps one
    # height, the same as the others', and together they fill most of the
    # window.
    every = set().union(*heights.values()) if heights else set()
    if len(every) != 1:
        failures.append("tile heights changed or differ: %s" % heights)
    windows = [n for n in walk(app, []) if n.getRoleName() == "frame"]
    if windows and every and max(every) < extents(windows[0])[3] * 2 // 3:
        failures.append("tiles %s high in a window %d high" % (every, extents(windows[0])[3]))
    small = dict(small_before, **small_states(app, lambda state: state.startswith("passed: ")))
    if small:
        failures.append("states drawn under 24 pt: %s" % small)
    unplugged = [h for h in seen.values() if unplugged_in(h)]
    if not unplugged or not unplugged[0][-1].endswith("waiting for a board"):
        failures.append("the unplugged adapter did not come back: %s" % unplugged)
    subprocess.run(["wmctrl", "-c", "quillmar-station"], check=True)
    try:
        window.wait(timeout=20)
    except subprocess.TimeoutExpired:
        failures.append("the window did not close")
    if failures:
        print("station-desktop: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


def check_scan(app, window, records):
    """A scan typed as a scanner types it, with no click anywhere, reaches
    the board: the field has the focus as soon as the slot waits."""
    wait_for("the slot waiting", lambda: any(t.get("State") == "waiting for a board"
                                             for t in tiles(app).values()), 60)
    time.sleep(0.5)
    # As a scanner types: the characters, then Return.
    subprocess.run(["xdotool", "type", "--delay", "20", "PCB-0042"], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)

    def flashed():
        rows = sqlite3.connect(records).execute(
            "SELECT board_id FROM records WHERE outcome = 'flashed'").fetchall()
        return rows or None

    failures = []
    try:
        rows = wait_for("the scanned board flashed", flashed, 60)
        if rows != [("PCB-0042",)]:
            failures.append("records %s" % rows)
    except SystemExit:
        focused = [(n.getRoleName(), n.name) for n in walk(app, []) if n.getState().contains(pyatspi.STATE_FOCUSED)]
        failures.append("no board flashed; focused %s, tiles %s" % (focused, tiles(app)))
    subprocess.run(["wmctrl", "-c", "quillmar-station"], check=True)
    try:
        window.wait(timeout=30)
    except subprocess.TimeoutExpired:
        failures.append("the window did not close")
    if failures:
        print("station-desktop: " + "; ".join(failures), file=sys.stderr)
        return 1
    print("station-desktop: the scan reached the board")
    return 0


def check_close(app, window, mode, records, lock_pattern):
    wait_for("an update", lambda: any(t.get("State") == "flashing" for t in tiles(app).values()), 60)
    subprocess.run(["wmctrl", "-c", "quillmar-station"], check=True)
    answer = "Wait for them" if mode == "wait" else "Stop them now"
    click(wait_for("the question", lambda: button(app, answer), 20))
    status = window.wait(timeout=60)
    failures = []
    if status != 0:
        failures.append("exit status %d" % status)
    outcomes = [row[0] for row in sqlite3.connect(records).execute("SELECT outcome FROM records")]
    want = "flashed" if mode == "wait" else "cancelled"
    if outcomes != [want]:
        failures.append("records %s, not [%s]" % (outcomes, want))
    left = glob.glob(lock_pattern)
    if left:
        failures.append("ports still locked: %s" % left)
    if failures:
        print("station-desktop: " + "; ".join(failures), file=sys.stderr)
        return 1
    print("station-desktop: closed (%s), the record says %s" % (answer, want))
    return 0


if __name__ == "__main__":
    sys.exit(main())
