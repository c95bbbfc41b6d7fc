#!/usr/bin/env python3
"""Runs the station service's ExecStart line as systemd would run it, with the
unit's environment, against a simulated adapter: a board comes, is flashed and
named in the JSON lines, and a stop (what KillMode=mixed sends the main
process) ends the run after it with its records in the state directory.

The profile is the package's example, with the image put where the test
made one: its slot A is the simulated adapter's USB socket.

Usage: tst_service_unit.py UNIT EXAMPLE_PROFILE QUILLMAR_FLASH QUILLMAR_SIM
"""
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

unit_path, example, flash, sim = sys.argv[1:5]


def service_section(path):
    values = {}
    section = None
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, _, value = line.partition("=")
                values.setdefault(key, []).append(value)
    return values


def fail(why):
    print(f"FAIL: {why}")
    sys.exit(1)


service = service_section(unit_path)
(exec_start,) = service["ExecStart"]
command = shlex.split(exec_start)
if command[0] != "/usr/bin/quillmar-flash":
    fail(f"ExecStart runs {command[0]}, not the packaged quillmar-flash")
if "/etc/quillmar/%i.json" not in command:
    fail("ExecStart does not take its profile from /etc/quillmar/%i.json")

with tempfile.TemporaryDirectory() as scratch:
    image = os.path.join(scratch, "img.bin")
    with open(image, "wb") as f:
        f.write(os.urandom(3000))
    profile = os.path.join(scratch, "line1.json")
    with open(example, encoding="utf-8") as f:
        settings = json.load(f)
    settings["image"] = image
    with open(profile, "w", encoding="utf-8") as f:
        json.dump(settings, f)
    command = [flash] + [profile if word == "/etc/quillmar/%i.json" else word for word in command[1:]]

    env = dict(os.environ)
    for assignment in service.get("Environment", []):
        for pair in shlex.split(assignment):
            key, _, value = pair.partition("=")
            env[key] = value
    # The unit's records go to StateDirectory under XDG_STATE_HOME; here the
    # same layout lies under the scratch folder instead of /var/lib.
    state_directory = service["StateDirectory"][0]
    if env.get("XDG_STATE_HOME") != "/var/lib":
        fail("the unit does not put quillmar's state under /var/lib, where StateDirectory makes it")
    env["XDG_STATE_HOME"] = scratch
    pid_file = os.path.join(scratch, "pid")
    flash_out = os.path.join(scratch, "flash")
    run = subprocess.Popen(
        [sim, "--tty", "ttyACM152", "--boards", "1:200:3000", "--flash-out", flash_out, "--",
         "sh", "-c", 'echo $$ > "$0"; exec "$@"', pid_file] + command,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    result = None
    deadline = time.monotonic() + 120
    for line in run.stdout:
        event = json.loads(line)
        if event.get("event") == "result":
            result = event
            break
        if time.monotonic() > deadline:
            break
    if result is None:
        run.kill()
        fail("no result event came: " + run.stderr.read())
    if not (result.get("ok") and result.get("outcome") == "flashed" and result.get("board") == 1
            and result.get("port") == "ttyACM152" and result.get("slot") == "A"):
        run.kill()
        fail(f"the board was not flashed: {result}")
    with open(pid_file, encoding="utf-8") as f:
        os.kill(int(f.read()), signal.SIGTERM)
    try:
        rest, errors = run.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        run.kill()
        fail("the stop did not end the run within 30 s")
    if run.returncode != 0:
        fail(f"the stopped run exited {run.returncode}: {errors}")
    if not any(json.loads(l).get("event") == "summary" for l in rest.splitlines() if l.strip()):
        fail("the run ended without its summary")
    with open(image, "rb") as a, open(flash_out + ".ttyACM152.1", "rb") as b:
        if a.read() != b.read():
            fail("the board's flash does not hold the image")
    records = os.path.join(scratch, state_directory, "records.sqlite")
    if not os.path.isfile(records):
        fail(f"no records at {records}")
    print("ok: the unit's ExecStart flashed board 1 in slot A (ttyACM152), stopped cleanly, records in its state directory")
