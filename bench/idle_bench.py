#!/usr/bin/env python3
"""CPU use of the real launcher at rest, per view and painting path, against a bare WebKitGTK window
showing a static page on the same path. Needs a display (run.sh gives Xvfb) and WebKitWebDriver.

Usage: idle_bench.py BUILD_DIR [seconds at rest, default 20]

SAMPLES launcher runs per view and path, over the offline sample store (latency 0), signed in: WebKitWebDriver
takes the page to the view (the store front, a game page, the library, the store with the downloads panel
open), then nobody touches it for SETTLE_S (images load, one-off transitions end) and for the measured
seconds. Figure: the CPU time (utime + stime) of the launcher and all its descendants (the web and network
processes) over those seconds, as a share of one core, the median of the view's runs. Each round measures
the bare window once and every view once, the bare window first in every other round; a ratio is the
median of the rounds' own. A figure taken at a 1-minute load average above 2 is marked so instead of
scored, and a view whose run failed prints its row as failed. The last view is the store with the window
minimised, which needs a window manager: twm runs for it when it is installed (otherwise that row says so), and the
page must then call itself hidden. The path is forced with TOLVANE_PAGE_PAINTING:
"cpu" is the engine's CPU painter, "gpu" OpenGL (a software rasteriser on a machine without a GPU). The
bare window runs with --cpu for the CPU painter and --gpu for OpenGL.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "gui"))
import launcher_test  # noqa: E402  (the WebDriver client and the sandbox of the window tests)
from bench_row import failed_row, load_average, median, paired_ratio, row  # noqa: E402
from window_bench import descendants  # noqa: E402

SETTLE_S = 8.0
SAMPLES = 3
GOAL_PERCENT = 3.0
PATHS = (("cpu", "CPU painting"), ("gpu", "OpenGL painting"))
VIEWS = ("store", "game page", "library", "downloads panel open", "store, window minimised")
MINIMISED = VIEWS[-1]
GAME = "lanternfall"


def cpu_ticks(pids):
    """utime + stime of each process that still exists, by pid."""
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])
        except OSError:
            continue
    return ticks


def idle_percent(root_pid, seconds):
    """Share of one core used by root_pid and its descendants over `seconds` of rest."""
    time.sleep(SETTLE_S)
    pids = descendants(root_pid)
    before = cpu_ticks(pids)
    started = time.monotonic()
    time.sleep(seconds)
    after = cpu_ticks(descendants(root_pid))
    elapsed = time.monotonic() - started
    used = sum(after[pid] - before.get(pid, 0) for pid in after)
    if os.environ.get("IDLE_BENCH_PER_PROCESS"):
        for pid in after:
            with open(f"/proc/{pid}/comm") as name:
                print(f"  {name.read().strip()}: {after[pid] - before.get(pid, 0)} ticks", flush=True)
    return 100.0 * used / os.sysconf("SC_CLK_TCK") / elapsed


def go_to_view(driver, view):
    if view == "game page":
        driver.script("go('game', {slug: arguments[0]});", GAME)
        launcher_test.wait_for(lambda: driver.text("#v-game h1"), 30, "the game page")
    elif view == "library":
        driver.click(".tab[data-tab='library']")
        launcher_test.wait_for(lambda: driver.script("return document.querySelectorAll('#lib-list .lib-item').length;"),
                               30, "the library list")
    elif view == "downloads panel open":
        driver.click("#dl-btn")
        launcher_test.wait_for(lambda: driver.script("return !document.getElementById('dlpanel').hidden;"), 10,
                               "the downloads panel")
    elif view == MINIMISED:
        for window in subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(driver.launcher)],
                                     capture_output=True, text=True).stdout.split():
            subprocess.run(["xdotool", "windowminimize", window], check=True)
        launcher_test.wait_for(lambda: driver.script("return document.visibilityState;") == "hidden", 10,
                               "the page hidden once minimised")
    # Nothing under the pointer: a hovered hero stops its rotation, and no row shows its arrows.
    driver.script("document.activeElement?.blur?.();")


def measure_launcher(work, path, view, seconds):
    root = tempfile.mkdtemp(prefix="run-", dir=work)
    env = launcher_test.private_environment(root, launcher_test.SAMPLE_STORE)
    env["TOLVANE_PAGE_PAINTING"] = path
    driver = launcher_test.WebDriver(env, os.path.join(root, "launcher.log"))
    try:
        launcher_test.wait_for(lambda: driver.script(launcher_test.PAGE_READY), 60, "the page's bootstrap")
        painting = driver.script("return document.documentElement.dataset.painting || 'hardware';")
        driver.script("window.__TOLVANE__.invoke('auth_login', {login: 'sample-player', password: 'right'});")
        launcher_test.wait_for(lambda: driver.script("return S.user !== null;"), 30, "the sign-in")
        launcher_test.wait_for(lambda: driver.script("return document.querySelectorAll('#v-store .card').length;"),
                               30, "the store front")
        go_to_view(driver, view)
        return idle_percent(driver.launcher, seconds), painting
    finally:
        driver.close()


def start_window_manager(work):
    """twm placing windows by itself, with the server's built-in font; None where twm is not installed."""
    if not shutil.which("twm"):
        return None
    settings = os.path.join(work, "twmrc")
    with open(settings, "w") as rc:
        rc.write("RandomPlacement\nUsePPosition \"on\"\n")
        rc.write("".join(f'{kind}Font "fixed"\n' for kind in ("Title", "Resize", "Menu", "Icon", "IconManager")))
    return subprocess.Popen(["twm", "-f", settings], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def measure_bare(bare, path, seconds):
    """The bare window's share of a core at rest, or None where it ended before the measurement did."""
    command = [bare, "--cpu"] if path == "cpu" else [bare, "--gpu"]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        percent = idle_percent(process.pid, seconds)
        return percent if process.poll() is None else None
    finally:
        process.terminate()
        process.wait(10)


def measure_view(work, path, view, seconds):
    """One launcher run at rest on the view: its share of a core and the page's painting, or None
    where the run failed (the harness said why)."""
    manager = start_window_manager(work) if view == MINIMISED else None
    try:
        return measure_launcher(work, path, view, seconds)
    except SystemExit:
        return None
    finally:
        if manager:
            manager.terminate()
            manager.wait(10)


def row_name(view, path_name, seconds):
    return f"idle CPU over {seconds:.0f} s at rest: {view}, {path_name} (launcher + web processes, median of {SAMPLES})"


def main():
    build_dir = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    launcher = os.path.join(build_dir, "tolvane-launcher")
    bare = os.path.join(build_dir, "bench", "tolvane_bare_window")
    goal = f"<= {GOAL_PERCENT:.0f} % of a core"
    if not os.access(launcher, os.X_OK) or not os.access(bare, os.X_OK):
        failed_row("idle CPU at rest", "bare window", goal, "not built")
        return
    launcher_test.LAUNCHER = launcher
    has_window_manager = shutil.which("twm") is not None
    views = [view for view in VIEWS if view != MINIMISED or has_window_manager]
    with tempfile.TemporaryDirectory(prefix="tolvane-idle-bench-") as work:
        for path, path_name in PATHS:
            bare_samples, samples, loads = [], {view: [] for view in views}, []
            for round_number in range(SAMPLES):
                loads.append(load_average())
                sides = ["bare"] + views
                for side in sides if round_number % 2 == 0 else sides[::-1]:
                    if side == "bare":
                        bare_samples.append(measure_bare(bare, path, seconds))
                        said = "failed" if bare_samples[-1] is None else f"{bare_samples[-1]:.2f} % of a core"
                        print(f"round {round_number}, bare window, {path_name}: {said}", flush=True)
                        continue
                    measured = measure_view(work, path, side, seconds)
                    samples[side].append(measured[0] if measured else None)
                    said = f"(page says {measured[1]}): {measured[0]:.2f} % of a core" if measured else "failed"
                    print(f"round {round_number}, launcher, {side}, {path_name} {said}; load {loads[-1]:.2f}",
                          flush=True)
            if None in bare_samples:
                for view in VIEWS:
                    failed_row(row_name(view, path_name, seconds), "bare window", goal, "the bare window failed")
                continue
            baseline = median(bare_samples)
            for view in VIEWS:
                name = row_name(view, path_name, seconds)
                if view not in samples:
                    failed_row(name, "-", goal, "no window manager (twm)")
                    continue
                if None in samples[view]:
                    failed_row(name, f"{baseline:.1f} % bare window", goal, "a run failed")
                    continue
                ours = median(samples[view])
                # A bare window that used no measurable time leaves no ratio.
                ratio = paired_ratio(samples[view], bare_samples) if min(bare_samples) > 0 else None
                row(name, f"{ours:.1f} %", f"{baseline:.1f} % bare window", ratio, goal, ours <= GOAL_PERCENT,
                    max(loads))


if __name__ == "__main__":
    main()
