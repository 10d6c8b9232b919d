#!/usr/bin/env python3
"""The launcher's share of a core while it watches a game whose children come and go, with no and
with 500 other processes on the machine.

Usage: game_watch_bench.py BUILD_DIR [seconds measured, default 20]

The game, installed from the loopback sample store into a sandbox, is a start script that leaves the
real game (a program of the game folder) running in the background and ends; the real game runs three
loops of `sleep 0.05` until told to stop. The headless host starts it (play_game) and watches it.
Figure: the CPU time (utime + stime) of the host over the measured seconds, once the start script
has ended, as a share of one core, the median of SAMPLES runs; beside it the same host at rest (no
game), and the looks through /proc of a host that watched one whole game. The goal is absolute, so
there is no ratio. A figure taken at a 1-minute load average above 2 is marked so instead of scored.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "fault"))
import run_faults  # noqa: E402  (the sandbox, the sample store and the churning game of the fault cases)
from bench_row import failed_row, load_average, median, row  # noqa: E402

SAMPLES = 3
GOAL_PERCENT = 0.5
OTHERS = (0, 500)
START_SCRIPT = b'#!/bin/sh\n"$(dirname "$0")/real-game" &\nexit 0\n'


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def start_others(count):
    """`count` idle processes, in a process group of their own."""
    if count == 0:
        return None
    return subprocess.Popen(["sh", "-c", f"for i in $(seq {count}); do sleep 600 & done; wait"],
                            start_new_session=True)


def measure(box, seconds, play):
    """One run of the host, watching the game when `play`, at rest otherwise: its share of a core
    over `seconds`, and its looks through /proc. The host only waits on its main thread meanwhile
    (no --wait-downloads, whose polling is the test host's own)."""
    home = box.home / "home"
    for name in ("stop", "game.pid", "rounds"):
        (home / name).unlink(missing_ok=True)
    calls = [("play_game", {"slug": "watched"})] if play else [("bootstrap", {})]
    command = box.host_command(calls, wait=False)
    command[1:1] = ["--linger-ms", str(int((seconds + 30) * 1000)), "--count-scans"]
    host = subprocess.Popen(command, env=box.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if play:
            pid_file = home / "game.pid"
            run_faults.deadline_wait(lambda: pid_file.exists() and pid_file.read_text().strip(), 30, "the game")
        time.sleep(1.0)  # the start script's end and the watch's first looks stay out of the span
        before, started = cpu_ticks(host.pid), time.monotonic()
        time.sleep(seconds)
        used = cpu_ticks(host.pid) - before
        elapsed = time.monotonic() - started
    finally:
        (home / "stop").touch()
        host.kill()
        out, _ = host.communicate(timeout=60)
    if play:
        run_faults.deadline_wait(lambda: len((home / "rounds").read_text().split()) == 3 if (home / "rounds").exists()
                                 else False, 60, "the game's end")
    return 100.0 * used / os.sysconf("SC_CLK_TCK") / elapsed


def looks_while_playing(box):
    """The looks through /proc of a host that watches the game from its start to its end."""
    home = box.home / "home"
    for name in ("stop", "game.pid", "rounds"):
        (home / name).unlink(missing_ok=True)
    (home / "stop").touch()  # the game's loops still run their 20 rounds each
    command = box.host_command([("play_game", {"slug": "watched"})])
    command[1:1] = ["--count-scans"]
    out = subprocess.run(command, env=box.environment(), capture_output=True, text=True, timeout=120).stdout
    scans = [line for line in out.splitlines() if "process_scans" in line]
    return int(scans[-1].split(":")[1].strip(" }")) if scans else -1


def main():
    build = Path(sys.argv[1]).resolve()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    goal = f"<= {GOAL_PERCENT} % of a core"
    name = "launcher watching a game of short-lived children (3 loops of sleep 0.05), {} other processes"
    if not os.access(build / "tolvane-headless", os.X_OK) or not os.access(build / "tolvane-sample-store", os.X_OK):
        for others in OTHERS:
            failed_row(name.format(others), "-", goal, "not built")
        return
    suite = run_faults.Suite(build, SOURCE_DIR, keep=False)
    box = run_faults.Sandbox(suite, "watch")
    try:
        box.add_zip_game("watched", {"bin/game": START_SCRIPT, "bin/real-game": run_faults.CHURNING_GAME}, 790)
        box.install("watched")
        for others in OTHERS:
            crowd = start_others(others)
            try:
                shares, rests, loads = [], [], []
                for sample in range(SAMPLES):
                    loads.append(load_average())
                    # Each side goes first in turn.
                    for side in (True, False) if sample % 2 == 0 else (False, True):
                        (shares if side else rests).append(measure(box, seconds, side))
                    print(f"{others} other processes, run {sample}: {shares[-1]:.2f} % of a core watching, "
                          f"{rests[-1]:.2f} % at rest; load {loads[-1]:.2f}", flush=True)
                looks = looks_while_playing(box)
                ours = median(shares)
                row(name.format(others) + f", over {seconds:.0f} s (median of {SAMPLES}; {looks} looks through /proc "
                    "for the whole game)", f"{ours:.2f} %", f"{median(rests):.2f} % at rest", None, goal,
                    ours <= GOAL_PERCENT, max(loads))
            finally:
                if crowd:
                    os.killpg(crowd.pid, signal.SIGKILL)
                    crowd.wait()
    finally:
        box.close()
        shutil.rmtree(suite.work, ignore_errors=True)


if __name__ == "__main__":
    main()
