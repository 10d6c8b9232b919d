#!/usr/bin/env python3
"""Start-up and idle memory of the real launcher window against a bare WebKitGTK window loading a
static page, both on the launcher's painting path (the bare window makes the launcher's own choice
of CPU or OpenGL painting). Each round runs every side once, each going first in turn, and a ratio
is the median of the rounds' own (at least 8 rounds). A figure taken at a 1-minute load average
above 2 is marked so instead of scored; a run that logged no figure makes its rows failed. Needs a
display (run.sh gives Xvfb).

Usage: window_bench.py BUILD_DIR [rounds, at least 8]

Times run from the process's start to a line on stderr, which the launcher's page logs through
ui_log in fixtures mode at the next frame after the moment (the bare window's page the same way):
"first paint" (the page's first frame, the store still grey) and "content painted" (the first
frame that shows the home payload's games), the latter both with an empty cache and with a cached
home (a home whose earlier run left its store answers). The launcher runs over the offline store
with its latency at 0 ms; the bare page asks nothing of anyone, and its first paint is the
baseline of all three.
Memory: PSS, and USS (private pages) beside it, summed over the process and its descendants (the
web and network processes), from /proc/<pid>/smaps_rollup, 5 s after start, and again 1 s after the first change of the store's
featured slide (the bare window at the same time after its start).
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from bench_row import failed_row, load_average, median, paired_ratio, row

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIN_ROUNDS = 8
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


def memory_kib(pids):
    """PSS and USS (private clean and dirty pages) in KiB, summed over the processes."""
    pss = uss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:", "Private_Hugetlb:")):
                        uss += int(line.split()[1])
        except OSError:
            continue
    return {"pss": pss, "uss": uss}


def run_once(command, environment, prefix, late_after):
    """Seconds from the start to each moment logged (by name), PSS and USS in KiB at MEMORY_AFTER_S
    and at the late sample, the process count, and when the late sample was taken. late_after: a moment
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
        return memory_kib(descendants(process.pid))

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


def main():
    build_dir = sys.argv[1]
    rounds = max(MIN_ROUNDS, int(sys.argv[2]) if len(sys.argv) > 2 else MIN_ROUNDS)
    launcher = os.path.join(build_dir, "tolvane-launcher")
    bare = os.path.join(build_dir, "bench", "tolvane_bare_window")
    if not os.access(launcher, os.X_OK) or not os.access(bare, os.X_OK):
        failed_row("start-up to first paint", "bare window", "<= 1.30", "not built")
        return
    launcher_environment = {
        "TOLVANE_FIXTURES": "1",
        "TOLVANE_FIXTURES_DIR": os.path.join(SOURCE_DIR, "fixtures"),
        "TOLVANE_FIXTURES_LATENCY_MS": "0",
    }
    sides = ["launcher", "launcher-cached", "bare"]
    results = {name: [] for name in sides}
    loads = []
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
            loads.append(load_average())
            # Each side goes first in turn: a slow spell of the machine hits all sides alike.
            shift = round_number % len(sides)
            for name in sides[shift:] + sides[:shift]:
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

                def mib(sample):
                    taken = outcome[sample]
                    return f"PSS {taken['pss'] / 1024:.1f} MiB, USS {taken['uss'] / 1024:.1f} MiB" if taken else "none"

                late = f", {mib('late')} at {outcome['late_at']:.1f} s" if outcome["late"] else ""
                print(f"round {round_number} {name:15s}: first paint {ms('first paint')}, content painted "
                      f"{ms('content painted')}, {mib('early')} at {MEMORY_AFTER_S:.0f} s{late}"
                      f" over {outcome['processes']} processes, load {loads[-1]:.2f}", flush=True)
                results[name].append(outcome)

    load = max(loads)
    paths = sorted({outcome["painting"] or "unknown" for outcome in results["bare"]})
    bare_label = f"bare window, painting on the {' and '.join(paths)}"
    paired = f"(median of {rounds} paired rounds)"

    def compared(what, ours, theirs, unit, baseline, goal, limit):
        """A row of the per-round pairs; failed when a round misses a figure on either side."""
        if any(value is None for value in ours + theirs):
            failed_row(f"{what} {paired}", baseline, goal, "a run logged no figure")
            return
        ratio = paired_ratio(ours, theirs)
        scale = 1000 if unit == "ms" else 1 / 1024
        row(f"{what} {paired}", f"{median(ours) * scale:.{0 if unit == 'ms' else 1}f} {unit}",
            f"{median(theirs) * scale:.{0 if unit == 'ms' else 1}f} {unit} {baseline}", ratio, goal,
            None if limit is None else ratio <= limit, load)

    bare_paints = [outcome["moments"].get("first paint") for outcome in results["bare"]]
    for what, side, moment in (("start-up to first paint, empty cache", "launcher", "first paint"),
                               ("start-up to store content painted, empty cache", "launcher", "content painted"),
                               ("start-up to store content painted, cached home", "launcher-cached", "content painted")):
        compared(what, [outcome["moments"].get(moment) for outcome in results[side]], bare_paints, "ms",
                 f"{bare_label} first paint", "<= 1.30", 1.30)
    for what, sample in ((f"idle {{}}, launcher + web processes, {MEMORY_AFTER_S:.0f} s after start", "early"),
                         ("idle {}, launcher + web processes, after the first featured slide change", "late")):
        for kind, goal, limit in (("pss", "<= 1.25", 1.25), ("uss", "-", None)):
            def taken(side):
                return [outcome[sample][kind] if outcome[sample] else None for outcome in results[side]]
            compared(what.format(kind.upper()), taken("launcher"), taken("bare"), "MiB", bare_label, goal, limit)


if __name__ == "__main__":
    main()
