#!/usr/bin/env python3
"""Install, verify and update of a game of many small files through the headless host and the
loopback sample store: the host's peak RSS per size and its growth from the smallest size to
the largest, and the time of verify against `find | xargs sha256sum` and against
`find | xargs openssl dgst -sha256` over the same folder (runs alternate, page cache warm for
both). Prints bench/run.sh's rows.

Usage: many_files_bench.py BUILD_DIR [file counts, comma-separated, default 20000,200000]
       [work folder] [rounds of verify, default 3]
"""
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path

from game_install_bench import median, row, sha256_of

APP = "com.tolvane.launcher"
SOURCE = Path(__file__).resolve().parent.parent
FILES_PER_FOLDER = 1000


def file_bytes(index, version):
    """256 B to 4 KiB of incompressible-enough bytes, the same for a file in both versions
    unless the update changes it."""
    size = 256 + (index * 7919) % 3840
    seed = hashlib.sha256(b"%d-%d" % (index, version)).digest()
    return (seed * (size // len(seed) + 1))[:size]


def write_build(path, count, version):
    """A tar.gz of `count` files in folders of FILES_PER_FOLDER, plus bin/game. Version 2 changes
    every tenth file, drops every twentieth and adds as many new ones."""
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
            add("data/pack-%04d/asset-%07d.dat" % (index // FILES_PER_FOLDER, index), file_bytes(index, changed))
        if version == 2:
            for index in range(count, count + count // 20):
                add("data/pack-%04d/asset-%07d.dat" % (index // FILES_PER_FOLDER, index), file_bytes(index, 2))


class Store:
    def __init__(self, program, fixtures, work):
        self.process = subprocess.Popen([str(program), "--fixtures", str(fixtures), "--log", str(work / "store.log")],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.base = self.process.stdout.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def timed(command, work, env=None):
    """Wall seconds, the peak RSS in MiB (GNU time) and the completed process."""
    report = work / "time.txt"
    start = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(report)] + command, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    return seconds, int(report.read_text().split()[-1]) / 1024.0, result


def answers_and_events(output):
    lines = [json.loads(line) for line in output.splitlines() if line.startswith("{")]
    return [line for line in lines if "event" not in line], [line for line in lines if "event" in line]


class Sandbox:
    def __init__(self, build, work):
        self.work = work
        self.fixtures = work / "store"
        shutil.copytree(SOURCE / "fixtures", self.fixtures, ignore=shutil.ignore_patterns("img"))
        self.home = work / "user"
        for part in ("home", "config", "data", "cache", "run"):
            (self.home / part).mkdir(parents=True, mode=0o700)
        (self.home / "config" / APP).mkdir(parents=True)
        (self.home / "config" / APP / "settings.json").write_text(json.dumps({"auto_update_games": False}))
        self.host = build / "tolvane-headless"
        self.store = Store(build / "tolvane-sample-store", self.fixtures, work)
        self.game = self.home / "data" / "Tolvane" / "Games" / "many"

    def environment(self):
        return {"HOME": str(self.home / "home"), "XDG_CONFIG_HOME": str(self.home / "config"),
                "XDG_DATA_HOME": str(self.home / "data"), "XDG_CACHE_HOME": str(self.home / "cache"),
                "XDG_RUNTIME_DIR": str(self.home / "run"), "PATH": "/usr/bin:/bin", "TOLVANE_API": self.store.base}

    def offer(self, archive, build_id, version):
        game = json.loads((self.fixtures / "games" / "lanternfall.json").read_text())
        build = {"arch": "x64", "exec": "bin/game", "filename": archive.name, "id": build_id, "kind": "tar.gz",
                 "platform": "linux", "sha256": sha256_of(archive), "size": archive.stat().st_size,
                 "url": "fixture://builds/" + archive.name, "version": version}
        game.update({"slug": "many", "title": "Many", "latest_version": version})
        game["latest"].update({"builds": [build], "version": version})
        (self.fixtures / "games" / "many.json").write_text(json.dumps(game))

    def run(self, name, args):
        command = [str(self.host), "--wait-downloads", "--linger-ms", "3600000", name, json.dumps(args)]
        seconds, rss, result = timed(command, self.work, self.environment())
        answers, events = answers_and_events(result.stdout)
        return seconds, rss, answers, events

    def install(self):
        seconds, rss, answers, events = self.run("install_game", {"slug": "many"})
        installed = any(event["event"] == "game://installed" for event in events)
        return seconds, rss, installed

    def verify(self):
        seconds, rss, answers, _ = self.run("verify_game", {"slug": "many"})
        report = answers[0].get("ok", {}) if answers else {}
        return seconds, rss, report


def tool_time(command, work):
    seconds, _, result = timed(["sh", "-c", command], work)
    return seconds, result.returncode == 0


def bench_count(build, count, work, rounds):
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    box = Sandbox(build, work)
    figures = {}
    try:
        builds = box.fixtures / "builds"
        first, second = builds / "many-1.tar.gz", builds / "many-2.tar.gz"
        write_build(first, count, 1)
        write_build(second, count, 2)
        print("%d files: archives %.1f and %.1f MiB" % (count, first.stat().st_size / 1048576.0,
                                                         second.stat().st_size / 1048576.0), flush=True)

        box.offer(first, 1, "1.0.0")
        seconds, rss, installed = box.install()
        figures["install"] = (seconds, rss, installed)
        print("install: %.2f s, peak RSS %.1f MiB, installed %s" % (seconds, rss, installed), flush=True)

        listed = count + 1
        ours, sha256sum, openssl = [], [], []
        folder = str(box.game)
        # Both tools hash the same files the file list names; the launcher's own two files are
        # left out of theirs as verify leaves them out.
        find = "find '%s' -type f ! -name '.tolvane*.json' -print0 | xargs -0 " % folder
        for round_number in range(rounds):
            runs = [("ours", box.verify), ("sha256sum", lambda: tool_time(find + "sha256sum > /dev/null", work)),
                    ("openssl", lambda: tool_time(find + "openssl dgst -sha256 > /dev/null", work))]
            random.Random(round_number).shuffle(runs)
            for name, run in runs:
                result = run()
                if name == "ours":
                    seconds, rss, report = result
                    good = report.get("ok") is True and report.get("checked") == listed
                    ours.append((seconds, rss, good))
                else:
                    (sha256sum if name == "sha256sum" else openssl).append(result)
            print("verify round %d: ours %.2f s (peak RSS %.1f MiB, whole %s), sha256sum %.2f s, openssl %.2f s,"
                  " load %s" % (round_number, ours[-1][0], ours[-1][1], ours[-1][2], sha256sum[-1][0], openssl[-1][0],
                                open("/proc/loadavg").read().split()[0]), flush=True)
        figures["verify"] = (median([run[0] for run in ours]), max(run[1] for run in ours), all(run[2] for run in ours))
        figures["sha256sum"] = median([run[0] for run in sha256sum])
        figures["openssl"] = median([run[0] for run in openssl])

        box.offer(second, 2, "2.0.0")
        seconds, rss, installed = box.install()
        _, _, report = box.verify()
        listed = 1 + sum(1 for index in range(count) if index % 20 != 7) + count // 20
        updated = installed and report.get("ok") is True and report.get("checked") == listed
        dropped = not (box.game / ("data/pack-0000/asset-%07d.dat" % 7)).exists()
        figures["update"] = (seconds, rss, updated and dropped)
        print("update: %.2f s, peak RSS %.1f MiB, whole %s, dropped files gone %s" % (seconds, rss, updated, dropped),
              flush=True)
    finally:
        box.store.stop()
        shutil.rmtree(work, ignore_errors=True)
    return figures


def main():
    build = Path(sys.argv[1]).resolve()
    counts = [int(count) for count in (sys.argv[2] if len(sys.argv) > 2 else "20000,200000").split(",")]
    work = Path(sys.argv[3] if len(sys.argv) > 3 else "/tmp/tolvane-many-files-bench")
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    print("cores: %d" % os.cpu_count(), flush=True)
    results = {count: bench_count(build, count, work, rounds) for count in counts}
    for count, figures in results.items():
        for step in ("install", "verify", "update"):
            seconds, rss, whole = figures[step]
            row("%s of a %d-file game: host peak RSS%s" % (step, count, "" if whole else " (RUN FAILED)"),
                "%.1f MiB" % rss, "64 MiB", rss / 64.0, "< 64 MiB", rss < 64 and whole)
        seconds = figures["verify"][0]
        for tool in ("sha256sum", "openssl"):
            baseline = figures[tool]
            command = "find | xargs " + ("sha256sum" if tool == "sha256sum" else "openssl dgst -sha256")
            largest = count == max(counts)
            row("verify of a %d-file game (median of %d)" % (count, rounds), "%.2f s" % seconds,
                "%.2f s %s" % (baseline, command), seconds / baseline,
                "<= 0.90" if largest and tool == "sha256sum" else "-",
                (seconds / baseline <= 0.90) if largest and tool == "sha256sum" else None)
    if len(counts) > 1:
        smallest, largest = min(counts), max(counts)
        for step in ("install", "verify", "update"):
            growth = results[largest][step][1] / results[smallest][step][1]
            row("%s peak RSS, %d files against %d" % (step, largest, smallest),
                "%.1f MiB" % results[largest][step][1], "%.1f MiB" % results[smallest][step][1], growth,
                "flat (<= 1.10)", growth <= 1.10)


if __name__ == "__main__":
    main()
