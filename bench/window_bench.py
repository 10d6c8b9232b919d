#!/usr/bin/env python3
"""Start-up to first paint and idle memory of the real launcher window against a bare WebKitGTK
window loading a static page. Runs alternate in one run. Needs a display (run.sh gives Xvfb).

Usage: window_bench.py BUILD_DIR [rounds]

First paint: from the process's start to its "first paint" line on stderr (the launcher's page
logs it through ui_log in fixtures mode; the bare window's page the same way). The launcher runs
over the offline store with its latency at 0 ms: its first paint does not wait for the store
(the page paints after the snapshot and asks for the store's answers then), and the bare page
asks nothing of anyone either.
Memory: PSS summed over the process and its descendants (the web and network processes),
5 s after start, from /proc/<pid>/smaps_rollup.
The baseline is the bare window as WebKitGTK sets it up by default; a third side, the same bare
window with OpenGL compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1), shows the ratio when
both sides paint on the CPU, as the launcher does on a machine without a GPU.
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


def run_once(command, environment, marker):
    """Seconds to the first-paint line, PSS in KiB at MEMORY_AFTER_S and the process count."""
    started = time.monotonic()
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    painted = threading.Event()
    paint_at = [None]

    def read_stderr():
        for raw in process.stderr:
            if marker in raw.decode("utf-8", "replace") and paint_at[0] is None:
                paint_at[0] = time.monotonic() - started
                painted.set()

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    try:
        painted.wait(FIRST_PAINT_TIMEOUT_S)
        time.sleep(max(0.0, started + MEMORY_AFTER_S - time.monotonic()))
        pids = descendants(process.pid)
        memory = pss_kib(pids)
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
    return paint_at[0], memory, len(pids)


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


def main():
    build_dir = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    launcher = os.path.join(build_dir, "tolvane-launcher")
    bare = os.path.join(build_dir, "bench", "tolvane_bare_window")
    if not os.access(launcher, os.X_OK) or not os.access(bare, os.X_OK):
        row("start-up to first paint (median)", "not built", "not built", 0, "<= 1.30", "-")
        row("idle PSS, 5 s after start (median)", "not built", "not built", 0, "<= 1.25", "-")
        return
    sides = ["launcher", "bare", "bare-cpu"]
    results = {name: [] for name in sides}
    with tempfile.TemporaryDirectory(prefix="tolvane-window-bench-") as work:
        # A first bare window starts the display's session bus, which every later run finds.
        run_once([bare], sandbox_environment(os.path.join(work, "warm-up")), "[bare] first paint")
        for round_number in range(rounds):
            # Alternating order: a slow spell of the machine hits all sides alike.
            order = sides if round_number % 2 == 0 else sides[::-1]
            for name in order:
                home = os.path.join(work, f"{name}-{round_number}")
                environment = sandbox_environment(home)
                if name == "launcher":
                    environment.update({
                        "TOLVANE_FIXTURES": "1",
                        "TOLVANE_FIXTURES_DIR": os.path.join(SOURCE_DIR, "fixtures"),
                        "TOLVANE_FIXTURES_LATENCY_MS": "0",
                    })
                    outcome = run_once([launcher], environment, "[ui] first paint")
                else:
                    if name == "bare-cpu":
                        environment["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
                    outcome = run_once([bare], environment, "[bare] first paint")
                paint, memory, processes = outcome
                paint_text = f"{paint * 1000:.0f} ms" if paint is not None else "no paint"
                print(f"round {round_number} {name:8s}: first paint {paint_text}, PSS {memory / 1024:.1f} MiB"
                      f" over {processes} processes", flush=True)
                results[name].append(outcome)

    def medians(name):
        paints = [paint for paint, _, _ in results[name] if paint is not None]
        memories = [memory for _, memory, _ in results[name]]
        return (statistics.median(paints) if paints else None), statistics.median(memories)

    our_paint, our_memory = medians("launcher")
    for name, label, goal in (("bare", "bare window", "<= 1.30"), ("bare-cpu", "bare window, CPU painting", "-")):
        bare_paint, bare_memory = medians(name)
        what = "start-up to first paint, fixtures latency 0 ms (median of %d)" % rounds
        if name == "bare-cpu":
            what = "start-up to first paint against the bare window painting on the CPU (median of %d)" % rounds
        if our_paint is None or bare_paint is None:
            row(what, "no paint" if our_paint is None else f"{our_paint * 1000:.0f} ms",
                "no paint" if bare_paint is None else f"{bare_paint * 1000:.0f} ms", 0, goal, "no")
        else:
            ratio = our_paint / bare_paint
            met = "-" if goal == "-" else ("yes" if ratio <= 1.30 else "no")
            row(what, f"{our_paint * 1000:.0f} ms", f"{bare_paint * 1000:.0f} ms {label}", ratio, goal, met)
    for name, label, goal in (("bare", "bare window", "<= 1.25"), ("bare-cpu", "bare window, CPU painting", "-")):
        _, bare_memory = medians(name)
        ratio = our_memory / bare_memory
        what = f"idle PSS, launcher + web processes, 5 s after start (median of {rounds})"
        if name == "bare-cpu":
            what = f"idle PSS against the bare window painting on the CPU (median of {rounds})"
        met = "-" if goal == "-" else ("yes" if ratio <= 1.25 else "no")
        row(what, f"{our_memory / 1024:.1f} MiB", f"{bare_memory / 1024:.1f} MiB {label}", ratio, goal, met)


if __name__ == "__main__":
    main()
