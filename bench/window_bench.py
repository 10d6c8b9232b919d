#!/usr/bin/env python3
"""Start-up and idle memory of the real launcher window against a bare WebKitGTK window loading a
static page, both on the launcher's painting path (the bare window makes the launcher's own choice
of CPU or OpenGL painting). Runs alternate in one run. Needs a display (run.sh gives Xvfb).

Usage: window_bench.py BUILD_DIR [rounds]

Times run from the process's start to a line on stderr, which the launcher's page logs through
ui_log in fixtures mode at the next frame after the moment (the bare window's page the same way):
"first paint" (the page's first frame, the store still grey) and "content painted" (the first
frame that shows the home payload's games), the latter both with an empty cache and with a cached
home (a home whose earlier run left its store answers). The launcher runs over the offline store
with its latency at 0 ms; the bare page asks nothing of anyone, and its first paint is the
baseline of all three.
Memory: PSS summed over the process and its descendants (the web and network processes), from
/proc/<pid>/smaps_rollup, 5 s after start, and again 1 s after the first change of the store's
featured slide (the bare window at the same time after its start).
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MEMORY_AFTER_S = 5.0
FIRST_PAINT_TIMEOUT_S = 60.0
# The store's featured slide changes 7 s after the games are shown.
LATE_MOMENT = "hero slide changed"
LATE_MOMENT_TIMEOUT_S = 30.0
LATE_SAMPLE_DELAY_S = 1.0
# The bare window says which painting path it took: "[bare] painting on the CPU".
PAINTING_LINE = "painting on the "


def descendants(root_pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def run_once(command, environment, prefix, late_after):
    """Seconds from the start to each moment logged (by name), PSS in KiB at MEMORY_AFTER_S and at
    the late sample, the process count, and when the late sample was taken. late_after: a moment
    whose line the late sample follows by LATE_SAMPLE_DELAY_S, or a time in seconds from the start."""
    started = time.monotonic()
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    moments = {}
    painting = [None]
    logged = threading.Condition()

    def read_stderr():
        for raw in process.stderr:
            line = raw.decode("utf-8", "replace").strip()
            if line.startswith(prefix + PAINTING_LINE):
                painting[0] = line[len(prefix + PAINTING_LINE):]
            elif line.startswith(prefix) and " after navigation start" in line:
                moment = line[len(prefix):].rsplit(" ", 4)[0]
                with logged:
                    moments.setdefault(moment, time.monotonic() - started)
                    logged.notify_all()

    def wait_for(moment, timeout):
        with logged:
            logged.wait_for(lambda: moment in moments, timeout)
        return moments.get(moment)

    def sample_at(seconds):
        time.sleep(max(0.0, started + seconds - time.monotonic()))
        return pss_kib(descendants(process.pid))

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    try:
        wait_for("first paint", FIRST_PAINT_TIMEOUT_S)
        early = sample_at(MEMORY_AFTER_S)
        late_at = late_after
        if isinstance(late_after, str):
            changed = wait_for(late_after, LATE_MOMENT_TIMEOUT_S)
            late_at = changed + LATE_SAMPLE_DELAY_S if changed is not None else None
        late = sample_at(late_at) if late_at is not None else None
        processes = len(descendants(process.pid))
    finally:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return {"moments": dict(moments), "early": early, "late": late, "late_at": late_at, "processes": processes,
            "painting": painting[0]}


def sandbox_environment(home):
    environment = dict(os.environ)
    environment.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
    })
    os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return environment


def row(benchmark, ours, baseline, ratio, goal, met):
    print("\t".join(["bench-row", benchmark, ours, baseline, f"{ratio:.2f}", goal, met]), flush=True)


def median_of(values):
    values = [value for value in values if value is not None]
    return statistics.median(values) if values else None


def main():
    build_dir = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    launcher = os.path.join(build_dir, "tolvane-launcher")
    bare = os.path.join(build_dir, "bench", "tolvane_bare_window")
    if not os.access(launcher, os.X_OK) or not os.access(bare, os.X_OK):
        row("start-up to first paint (median)", "not built", "not built", 0, "<= 1.30", "-")
        return
    launcher_environment = {
        "TOLVANE_FIXTURES": "1",
        "TOLVANE_FIXTURES_DIR": os.path.join(SOURCE_DIR, "fixtures"),
        "TOLVANE_FIXTURES_LATENCY_MS": "0",
    }
    sides = ["launcher", "launcher-cached", "bare"]
    results = {name: [] for name in sides}
    with tempfile.TemporaryDirectory(prefix="tolvane-window-bench-") as work:
        # A first bare window starts the display's session bus, which every later run finds; a
        # first launcher run leaves the cached home's store answers in its home.
        run_once([bare], sandbox_environment(os.path.join(work, "warm-up")), "[bare] ", 0.0)
        cached_home = os.path.join(work, "cached-home")
        cached_environment = sandbox_environment(cached_home)
        cached_environment.update(launcher_environment)
        first = run_once([launcher], cached_environment, "[ui] ", LATE_MOMENT)
        # The bare window's late sample is taken as long after its start as the launcher's last one.
        late_at = first["late_at"] or 10.0
        for round_number in range(rounds):
            # Alternating order: a slow spell of the machine hits all sides alike.
            order = sides if round_number % 2 == 0 else sides[::-1]
            for name in order:
                if name == "bare":
                    outcome = run_once([bare], sandbox_environment(os.path.join(work, f"bare-{round_number}")),
                                       "[bare] ", late_at)
                elif name == "launcher":
                    environment = sandbox_environment(os.path.join(work, f"launcher-{round_number}"))
                    environment.update(launcher_environment)
                    outcome = run_once([launcher], environment, "[ui] ", LATE_MOMENT)
                    late_at = outcome["late_at"] or late_at
                else:
                    outcome = run_once([launcher], cached_environment, "[ui] ", None)

                def ms(moment):
                    at = outcome["moments"].get(moment)
                    return f"{at * 1000:.0f} ms" if at is not None else "none"

                late = f", PSS {outcome['late'] / 1024:.1f} MiB at {outcome['late_at']:.1f} s" if outcome["late"] else ""
                print(f"round {round_number} {name:15s}: first paint {ms('first paint')}, content painted "
                      f"{ms('content painted')}, PSS {outcome['early'] / 1024:.1f} MiB at {MEMORY_AFTER_S:.0f} s{late}"
                      f" over {outcome['processes']} processes", flush=True)
                results[name].append(outcome)

    def moment_median(name, moment):
        return median_of([outcome["moments"].get(moment) for outcome in results[name]])

    def memory_median(name, sample):
        return median_of([outcome[sample] for outcome in results[name]])

    bare_paint = moment_median("bare", "first paint")
    paths = sorted({outcome["painting"] or "unknown" for outcome in results["bare"]})
    bare_label = f"bare window, painting on the {' and '.join(paths)}"
    for what, side, moment in (("start-up to first paint, empty cache", "launcher", "first paint"),
                               ("start-up to store content painted, empty cache", "launcher", "content painted"),
                               ("start-up to store content painted, cached home", "launcher-cached", "content painted")):
        ours = moment_median(side, moment)
        what = f"{what} (median of {rounds})"
        if ours is None or bare_paint is None:
            row(what, "none" if ours is None else f"{ours * 1000:.0f} ms",
                "none" if bare_paint is None else f"{bare_paint * 1000:.0f} ms {bare_label}", 0, "<= 1.30", "no")
            continue
        ratio = ours / bare_paint
        row(what, f"{ours * 1000:.0f} ms", f"{bare_paint * 1000:.0f} ms {bare_label} first paint", ratio, "<= 1.30",
            "yes" if ratio <= 1.30 else "no")
    for what, sample in ((f"idle PSS, launcher + web processes, {MEMORY_AFTER_S:.0f} s after start", "early"),
                         ("idle PSS, launcher + web processes, after the first featured slide change", "late")):
        ours, theirs = memory_median("launcher", sample), memory_median("bare", sample)
        what = f"{what} (median of {rounds})"
        if ours is None or theirs is None:
            row(what, "none" if ours is None else f"{ours / 1024:.1f} MiB", "none" if theirs is None else
                f"{theirs / 1024:.1f} MiB {bare_label}", 0, "<= 1.25", "no")
            continue
        ratio = ours / theirs
        row(what, f"{ours / 1024:.1f} MiB", f"{theirs / 1024:.1f} MiB {bare_label}", ratio, "<= 1.25",
            "yes" if ratio <= 1.25 else "no")


if __name__ == "__main__":
    main()
