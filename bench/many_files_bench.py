#!/usr/bin/env python3
"""Install, verify and update of a game of many small files through the headless host and the
loopback sample store, each round on a fresh user and with nothing dirty on the disk at its start:

- install against the tools' road over the same HTTP server, `curl && openssl dgst && bsdtar -x &&
  find | xargs openssl dgst`, and against the same tools removing their archive and flushing the
  game with `sync -f` (the host flushes every file it places but never its download);
- verify against `find | xargs openssl dgst -sha256` (and `sha256sum` as an extra row) over the
  same folder, page cache warm for all;
- update to the next version against the same round's install, both timed until the game is
  reported installed (from then on it can be played while the old build is removed) and until
  the host has ended;
- the host's peak RSS per step and its growth from the smallest count to the largest, and the same
  for install and update of games with all their files in one folder.

Runs alternate (each side goes first in turn) and each ratio is the median of the rounds' own. A
step whose run failed prints its rows as failed. Prints bench/run.sh's rows.

Usage: many_files_bench.py BUILD_DIR [file counts, comma-separated, default 20000,200000]
       [work folder] [rounds, default 3]
"""
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path

from bench_row import failed_row, median, paired_ratio, row, wait_for_quiet
from game_install_bench import sha256_of

APP = "com.tolvane.launcher"
SOURCE = Path(__file__).resolve().parent.parent
FILES_PER_FOLDER = 1000


def file_bytes(index, version):
    """256 B to 4 KiB of incompressible-enough bytes, the same for a file in both versions
    unless the update changes it."""
    size = 256 + (index * 7919) % 3840
    seed = hashlib.sha256(b"%d-%d" % (index, version)).digest()
    return (seed * (size // len(seed) + 1))[:size]


def write_build(path, count, version, one_folder=False):
    """A tar.gz of `count` files in folders of FILES_PER_FOLDER (or all in one folder), plus
    bin/game. Version 2 changes every tenth file, drops every twentieth and adds as many new ones."""
    def name(index):
        if one_folder:
            return "data/all/asset-%07d.dat" % index
        return "data/pack-%04d/asset-%07d.dat" % (index // FILES_PER_FOLDER, index)

    with tarfile.open(path, "w:gz", compresslevel=1) as archive:
        def add(name, data, mode=0o644):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            archive.addfile(info, io.BytesIO(data))

        add("bin/game", b"#!/bin/sh\necho playing\n", 0o755)
        for index in range(count):
            if version == 2 and index % 20 == 7:
                continue
            changed = 2 if version == 2 and index % 10 == 3 else 1
            add(name(index), file_bytes(index, changed))
        if version == 2:
            for index in range(count, count + count // 20):
                add(name(index), file_bytes(index, 2))


class Store:
    def __init__(self, program, fixtures, work):
        self.process = subprocess.Popen([str(program), "--fixtures", str(fixtures), "--log", str(work / "store.log")],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.base = self.process.stdout.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def timed(command, work, env=None, mark=None):
    """Wall seconds, the peak RSS in MiB (GNU time), the completed process, and the seconds until
    it printed a line holding `mark` (None when it printed none)."""
    report, errors = work / "time.txt", work / "stderr.txt"
    marked, lines = None, []
    with open(errors, "w+") as stderr:
        start = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", str(report)] + command, env=env,
                                   stdout=subprocess.PIPE, stderr=stderr, text=True)
        for line in process.stdout:
            if marked is None and mark and mark in line:
                marked = time.monotonic() - start
            lines.append(line)
        process.wait()
        seconds = time.monotonic() - start
        stderr.seek(0)
        result = subprocess.CompletedProcess(command, process.returncode, "".join(lines), stderr.read())
    return seconds, int(report.read_text().split()[-1]) / 1024.0, result, marked


def answers_and_events(output):
    lines = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
    return [line for line in lines if "event" not in line], [line for line in lines if "event" in line]


class Sandbox:
    def __init__(self, build, work):
        self.work = work
        self.fixtures = work / "store"
        shutil.copytree(SOURCE / "fixtures", self.fixtures, ignore=shutil.ignore_patterns("img"))
        self.home = work / "user"
        self.host = build / "tolvane-headless"
        self.store = Store(build / "tolvane-sample-store", self.fixtures, work)
        self.game = self.home / "data" / "Tolvane" / "Games" / "many"
        self.fresh_user()

    def fresh_user(self):
        """A user with nothing installed."""
        shutil.rmtree(self.home, ignore_errors=True)
        for part in ("home", "config", "data", "cache", "run"):
            (self.home / part).mkdir(parents=True, mode=0o700)
        (self.home / "config" / APP).mkdir(parents=True)
        (self.home / "config" / APP / "settings.json").write_text(json.dumps({"auto_update_games": False}))

    def environment(self):
        return {"HOME": str(self.home / "home"), "XDG_CONFIG_HOME": str(self.home / "config"),
                "XDG_DATA_HOME": str(self.home / "data"), "XDG_CACHE_HOME": str(self.home / "cache"),
                "XDG_RUNTIME_DIR": str(self.home / "run"), "PATH": "/usr/bin:/bin", "TOLVANE_API": self.store.base}

    def offer(self, archive, build_id, version):
        """The game's only build from now on; its URL over HTTP for the tools."""
        game = json.loads((self.fixtures / "games" / "lanternfall.json").read_text())
        build = {"arch": "x64", "exec": "bin/game", "filename": archive.name, "id": build_id, "kind": "tar.gz",
                 "platform": "linux", "sha256": sha256_of(archive), "size": archive.stat().st_size,
                 "url": "fixture://builds/" + archive.name, "version": version}
        game.update({"slug": "many", "title": "Many", "latest_version": version})
        game["latest"].update({"builds": [build], "version": version})
        (self.fixtures / "games" / "many.json").write_text(json.dumps(game))
        # The sample store serves "fixture://X" as BASE/files/X.
        return self.store.base.rstrip("/") + "/files/builds/" + archive.name

    def run(self, name, args):
        """Seconds until the host ended, peak RSS, answers, events, and seconds until the game was
        reported installed (None when it was not)."""
        command = [str(self.host), "--wait-downloads", "--linger-ms", "3600000", name, json.dumps(args)]
        seconds, rss, result, installed_after = timed(command, self.work, self.environment(), '"game://installed"')
        answers, events = answers_and_events(result.stdout)
        self.last_run = (name, result, answers, events)
        return seconds, rss, answers, events, installed_after

    def say_why_failed(self):
        """The last host run's exit status, answers, events other than progress, and stderr's end."""
        name, result, answers, events = self.last_run
        told = [event for event in events if event["event"] != "dl://progress"]
        print("%s failed: exit status %d, answers %s, events %s, stderr %r" % (
            name, result.returncode, json.dumps(answers)[:500], json.dumps(told)[:1000], result.stderr[-500:]),
            flush=True)

    def install(self):
        """Installs or updates the offered build: seconds until the host ended (an update's old
        build removed), peak RSS in MiB, whether it was installed, and seconds until it was
        reported installed."""
        settle_disk()
        seconds, rss, answers, events, installed_after = self.run("install_game", {"slug": "many"})
        installed = any(event["event"] == "game://installed" for event in events) and installed_after is not None
        if not installed:
            self.say_why_failed()
        return seconds, rss, installed, installed_after or seconds

    def verify(self, listed):
        """Seconds, peak RSS in MiB, whether every one of `listed` files checked whole."""
        seconds, rss, answers, _, _ = self.run("verify_game", {"slug": "many"})
        report = answers[0].get("ok", {}) if answers else {}
        whole = report.get("ok") is True and report.get("checked") == listed
        if not whole:
            self.say_why_failed()
        return seconds, rss, whole


def settle_disk():
    """Nothing dirty on the disk when a measured run starts, as after the other side's run."""
    os.sync()


def tool_time(command, work):
    settle_disk()
    seconds, rss, result, _ = timed(["sh", "-c", command], work)
    if result.returncode != 0:
        print("tools failed: exit status %d, stderr %r" % (result.returncode, result.stderr[-500:]), flush=True)
    return seconds, rss, result.returncode == 0


def tools_install(url, work, durable):
    """The tools' road into a folder of their own: seconds, peak RSS, whether it worked."""
    out, part = work / "tool", work / "tool.tar.gz"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    # The durable tools drop their archive before flushing, as the host never flushes its download.
    flush = "&& rm '%s' && sync -f '%s' " % (part, out) if durable else ""
    seconds, rss, ok = tool_time("curl -fso '{part}' '{url}' && openssl dgst -sha256 '{part}' > /dev/null && "
                            "bsdtar -xf '{part}' -C '{out}' {flush}&& find '{out}' -type f -print0 | "
                            "xargs -0 openssl dgst -sha256 > /dev/null".format(part=part, url=url, out=out,
                                                                               flush=flush), work)
    shutil.rmtree(out, ignore_errors=True)
    if part.exists():
        part.unlink()
    return seconds, rss, ok


def alternated(round_number, runs):
    """The round's runs, each going first in turn."""
    shift = round_number % len(runs)
    return runs[shift:] + runs[:shift]


def files_listed(count, version):
    """The files verify checks: bin/game and the data files of that version."""
    if version == 1:
        return count + 1
    return 1 + sum(1 for index in range(count) if index % 20 != 7) + count // 20


class Step:
    """One step's runs over the rounds: seconds, peak RSS in MiB, whether each worked, and for an
    installation the seconds until the game was reported installed."""

    def __init__(self):
        self.seconds, self.rss, self.ok, self.installed_after = [], [], [], []

    def add(self, seconds, rss, ok, installed_after=None):
        self.seconds.append(seconds)
        self.rss.append(rss)
        self.ok.append(ok)
        self.installed_after.append(seconds if installed_after is None else installed_after)

    def until_installed(self):
        """The same runs timed until the game was reported installed."""
        step = Step()
        step.seconds, step.rss, step.ok = self.installed_after, self.rss, self.ok
        return step

    def whole(self):
        return bool(self.ok) and all(self.ok)

    def peak(self):
        return max(self.rss)


def make_builds(box, count, one_folder):
    builds = box.fixtures / "builds"
    first, second = builds / "many-1.tar.gz", builds / "many-2.tar.gz"
    write_build(first, count, 1, one_folder)
    write_build(second, count, 2, one_folder)
    print("%d files%s: archives %.1f and %.1f MiB" % (count, " in one folder" if one_folder else "",
                                                     first.stat().st_size / 1048576.0,
                                                     second.stat().st_size / 1048576.0), flush=True)
    return first, second


def update_and_check(box, second, count):
    """Updates to version 2: seconds, peak RSS, whether the game is whole, the dropped files and
    the old build gone, and seconds until it was reported installed."""
    box.offer(second, 2, "2.0.0")
    seconds, rss, installed, installed_after = box.install()
    _, _, whole = box.verify(files_listed(count, 2))
    dropped = not any(box.game.glob("data/*/asset-%07d.dat" % 7))
    left = box.game.parent / ".staging"
    if left.exists():
        print("the old build was left in %s" % left, flush=True)
    return seconds, rss, installed and whole and dropped and not left.exists(), installed_after


def bench_count(build, count, work, rounds):
    """The steps of a game of `count` files in folders of FILES_PER_FOLDER, over `rounds` rounds."""
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    box = Sandbox(build, work)
    steps = {name: Step() for name in ("install", "tools", "durable", "verify", "sha256sum", "openssl", "update")}
    loads = []
    try:
        first, second = make_builds(box, count, one_folder=False)
        folder = str(box.game)
        # The tools hash the same files the file list names; the launcher's own two files are left
        # out of theirs as verify leaves them out.
        find = "find '%s' -type f ! -name '.tolvane*.json' -print0 | xargs -0 " % folder
        for round_number in range(rounds):
            box.fresh_user()
            loads.append(wait_for_quiet())
            url = box.offer(first, 1, "1.0.0")
            installs = [lambda: steps["install"].add(*box.install()),
                        lambda: steps["tools"].add(*tools_install(url, work, durable=False)),
                        lambda: steps["durable"].add(*tools_install(url, work, durable=True))]
            for run in alternated(round_number, installs):
                run()
            verifies = [lambda: steps["verify"].add(*box.verify(files_listed(count, 1))),
                        lambda: steps["sha256sum"].add(*tool_time(find + "sha256sum > /dev/null", work)),
                        lambda: steps["openssl"].add(*tool_time(find + "openssl dgst -sha256 > /dev/null", work))]
            for run in alternated(round_number, verifies):
                run()
            steps["update"].add(*update_and_check(box, second, count))
            print("round %d: install %.2f s (installed after %.2f s, peak RSS %.1f MiB, installed %s), tools %.2f s,"
                  " durable tools %.2f s; verify %.2f s (peak RSS %.1f MiB, whole %s), sha256sum %.2f s, openssl"
                  " %.2f s; update %.2f s (installed after %.2f s, peak RSS %.1f MiB, whole %s); load %s" % (
                      round_number, steps["install"].seconds[-1], steps["install"].installed_after[-1],
                      steps["install"].rss[-1], steps["install"].ok[-1], steps["tools"].seconds[-1],
                      steps["durable"].seconds[-1], steps["verify"].seconds[-1], steps["verify"].rss[-1],
                      steps["verify"].ok[-1], steps["sha256sum"].seconds[-1], steps["openssl"].seconds[-1],
                      steps["update"].seconds[-1], steps["update"].installed_after[-1], steps["update"].rss[-1],
                      steps["update"].ok[-1], loads[-1]), flush=True)
    finally:
        box.store.stop()
        shutil.rmtree(work, ignore_errors=True)
    return steps, max(loads, default=0.0)


def bench_one_folder(build, count, work):
    """Install and update of a game of `count` files all in one folder: one round of each."""
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    box = Sandbox(build, work)
    steps = {"install": Step(), "update": Step()}
    try:
        first, second = make_builds(box, count, one_folder=True)
        box.offer(first, 1, "1.0.0")
        steps["install"].add(*box.install())
        steps["update"].add(*update_and_check(box, second, count))
        print("one folder: install %.2f s (peak RSS %.1f MiB, installed %s); update %.2f s (peak RSS %.1f MiB,"
              " whole %s); load %s" % (steps["install"].seconds[-1], steps["install"].rss[-1], steps["install"].ok[-1],
                                       steps["update"].seconds[-1], steps["update"].rss[-1], steps["update"].ok[-1],
                                       open("/proc/loadavg").read().split()[0]), flush=True)
    finally:
        box.store.stop()
        shutil.rmtree(work, ignore_errors=True)
    return steps


def timed_rows(count, rounds, steps, load, scored):
    """The time rows of one count; `scored`: whether its time goals count (the largest game's do),
    load the highest its rounds started at."""
    paired = "(median of %d paired rounds)" % rounds
    tools = "curl && openssl dgst && bsdtar -x && find | xargs openssl dgst"
    install, update, verify = steps["install"], steps["update"], steps["verify"]

    def goal(text):
        return text if scored else "-"

    def compared(name, ours, theirs, baseline, goal_text, limit):
        if not ours.whole() or not theirs.whole():
            failed_row(name, baseline, goal(goal_text), "a run failed")
            return
        ratio = paired_ratio(ours.seconds, theirs.seconds)
        row(name, "%.2f s" % median(ours.seconds), "%.2f s %s" % (median(theirs.seconds), baseline), ratio,
            goal(goal_text), (ratio <= limit) if scored and limit else None, load)

    compared("install of a %d-file game %s" % (count, paired), install, steps["tools"], tools, "-", None)
    compared("install of a %d-file game, against the tools removing their archive and flushing (rm, sync -f) %s"
             % (count, paired), install, steps["durable"], tools + " with rm and sync -f", "<= 1.00", 1.00)
    compared("verify of a %d-file game %s" % (count, paired), verify, steps["openssl"],
             "find | xargs openssl dgst -sha256", "<= 0.90", 0.90)
    compared("verify of a %d-file game, against sha256sum %s" % (count, paired), verify, steps["sha256sum"],
             "find | xargs sha256sum", "-", None)
    # Until the game is reported installed: from then on it can be played, while the host goes on
    # removing the old build. The second row times both until the host has ended.
    compared("update of a %d-file game until it is reported installed, against its install %s" % (count, paired),
             update.until_installed(), install.until_installed(), "install", "<= 1.50", 1.50)
    compared("update of a %d-file game until its old build is removed, against its install %s" % (count, paired),
             update, install, "install", "-", None)


def memory_rows(count, steps):
    for step in ("install", "verify", "update"):
        name = "%s of a %d-file game: host peak RSS" % (step, count)
        if not steps[step].whole():
            failed_row(name, "64 MiB", "< 64 MiB", "a run failed")
            continue
        rss = steps[step].peak()
        row(name, "%.1f MiB" % rss, "64 MiB", rss / 64.0, "< 64 MiB", rss < 64)


def growth_row(name, large, small, limit):
    """How a step's peak RSS grows from the small game to the large one."""
    goal = "flat (<= %.2f)" % limit
    if not large.whole() or not small.whole():
        failed_row(name, "-", goal, "a run failed")
        return
    growth = large.peak() / small.peak()
    row(name, "%.1f MiB" % large.peak(), "%.1f MiB" % small.peak(), growth, goal, growth <= limit)


def main():
    build = Path(sys.argv[1]).resolve()
    counts = [int(count) for count in (sys.argv[2] if len(sys.argv) > 2 else "20000,200000").split(",")]
    work = Path(sys.argv[3] if len(sys.argv) > 3 else "/tmp/tolvane-many-files-bench")
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    print("cores: %d" % os.cpu_count(), flush=True)
    results = {count: bench_count(build, count, work, rounds) for count in counts}
    smallest, largest = min(counts), max(counts)
    one_folder = {count: bench_one_folder(build, count, work) for count in (smallest, largest)} if len(counts) > 1 else {}
    for count, (steps, load) in results.items():
        timed_rows(count, rounds, steps, load, scored=count == largest)
        memory_rows(count, steps)
    if len(counts) > 1:
        for step in ("install", "verify", "update"):
            growth_row("%s peak RSS, %d files against %d" % (step, largest, smallest), results[largest][0][step],
                       results[smallest][0][step], 1.10)
        for step in ("install", "update"):
            growth_row("%s peak RSS, %d files in one folder against %d in one folder" % (step, largest, smallest),
                       one_folder[largest][step], one_folder[smallest][step], 1.10)


if __name__ == "__main__":
    main()
