#!/usr/bin/env python3
"""The whole install road of one large game through the headless host (store call, download,
size and SHA-256 check, extraction, executable choice, manifest, placement) against the tools'
pipeline: curl && openssl dgst && bsdtar -x && find | xargs openssl dgst (the same pipeline with
sha256sum as an extra row, and as the durable one with the archive removed and `sync -f` after
bsdtar: the host flushes every file it placed but never its download, and with nothing else dirty
on the disk syncfs is the tools' fastest way). Runs alternate, against the same loopback HTTP
server, and each ratio is the median of the rounds' own; each game size is its own game. Prints
bench/run.sh's rows, with the host's peak RSS per size and how it grows from the smallest size to
the largest. A size with a failed run prints its rows as failed.

Usage: game_install_bench.py HEADLESS_HOST [sizes in MiB, comma-separated, default 1024] [work folder]
       [rounds, default 1]
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import http.server
import threading
import functools

from bench_row import failed_row, load_average, median, paired_ratio, row


def make_game(source, total):
    """A quarter of the bytes in small files (half of them compressible), the rest in four
    large random files."""
    os.makedirs(os.path.join(source, "bin"))
    with open(os.path.join(source, "bin", "game"), "w") as game:
        game.write("#!/bin/sh\necho playing\n")
    os.chmod(os.path.join(source, "bin", "game"), 0o755)
    small_budget = total // 4
    written = 0
    index = 0
    words = b"lantern ember tile sprite vertex shader 0.125\n"
    while written < small_budget:
        size = 1024 + (index * 7919) % (64 * 1024)
        folder = os.path.join(source, "assets", "pack-%d" % (index // 200))
        os.makedirs(folder, exist_ok=True)
        data = (words * (size // len(words) + 1))[:size] if index % 2 == 0 else os.urandom(size)
        with open(os.path.join(folder, "asset-%d.dat" % index), "wb") as asset:
            asset.write(data)
        written += size
        index += 1
    large = (total - written) // 4
    os.makedirs(os.path.join(source, "data"))
    for number in range(4):
        with open(os.path.join(source, "data", "archive-%d.pak" % number), "wb") as pak:
            left = large
            while left:
                piece = min(left, 64 << 20)
                pak.write(os.urandom(piece))
                left -= piece


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):  # the host's update check: nothing to offer
        body = b'{"updates":[]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def timed(command, work, env=None):
    """Wall seconds and the peak RSS (MiB) of the largest process, as GNU time reports them."""
    report = os.path.join(work, "time.txt")
    shell = command if isinstance(command, str) else " ".join("'%s'" % part for part in command)
    start = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, "sh", "-c", shell], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    with open(report) as measured:
        peak_kib = int(measured.read().split()[-1])
    return seconds, peak_kib / 1024.0, result


def bench_size(host, mib, work, rounds):
    """Median seconds of the host and of the tools, and the host's largest peak RSS in MiB."""
    shutil.rmtree(work, ignore_errors=True)
    serve = os.path.join(work, "serve")
    os.makedirs(os.path.join(serve, "api", "v1", "games"))

    source = os.path.join(work, "source")
    make_game(source, mib << 20)
    archive = os.path.join(serve, "big.tar.gz")
    subprocess.run(["tar", "czf", archive, "-C", source, "."], check=True)
    shutil.rmtree(source)
    size = os.path.getsize(archive)
    print("game: %d MiB, archive: %.0f MiB, rounds: %d" % (mib, size / 1048576.0, rounds), flush=True)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=serve))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    build = {"id": 1, "platform": "linux", "arch": "x64", "kind": "tar.gz", "filename": "big.tar.gz",
             "url": base + "/big.tar.gz", "size": size, "sha256": sha256_of(archive), "version": "1.0"}
    game = {"slug": "big", "title": "Big", "latest": {"version": "1.0", "builds": [build]}}
    with open(os.path.join(serve, "api", "v1", "games", "big"), "w") as answer:
        json.dump(game, answer)

    def run_host():
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(os.path.join(home, "run"))
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": os.path.join(home, "run"),
               "TOLVANE_API": base + "/api/v1"}
        seconds, rss, result = timed([host, "--wait-downloads", "install_game", '{"slug":"big"}'], work, env)
        lines = result.stdout.decode().splitlines()
        installed = any('"game://installed"' in line for line in lines)
        shutil.rmtree(home, ignore_errors=True)
        return seconds, rss, installed

    def run_tools(hasher, durable=False):
        tool_folder = os.path.join(work, "tool")
        shutil.rmtree(tool_folder, ignore_errors=True)
        os.makedirs(tool_folder)
        part = os.path.join(work, "tool.tar.gz")
        # The durable tools drop their archive before flushing, as the host never flushes its download.
        pipeline = ("curl -fso '{part}' '{url}' && {hash} '{part}' > /dev/null && bsdtar -xf '{part}' -C '{out}' "
                    "{flush}&& find '{out}' -type f -print0 | xargs -0 {hash} > /dev/null").format(
                        part=part, url=build["url"], out=tool_folder, hash=hasher,
                        flush="&& rm '{part}' && sync -f '{out}' ".format(part=part, out=tool_folder) if durable else "")
        seconds, rss, result = timed(pipeline, work)
        shutil.rmtree(tool_folder, ignore_errors=True)
        if os.path.exists(part):
            os.remove(part)
        return seconds, rss, result.returncode == 0

    ours, tools, coreutils, durable = [], [], [], []
    loads = []
    for round_number in range(rounds):
        loads.append(load_average())
        runs = [(ours, run_host), (tools, lambda: run_tools("openssl dgst -sha256")),
                (coreutils, lambda: run_tools("sha256sum")), (durable, lambda: run_tools("openssl dgst -sha256", True))]
        # Alternating order: a slow spell of the machine hits all alike.
        for results, run in runs if round_number % 2 == 0 else reversed(runs):
            results.append(run())
        print("round %d: host %.2f s (peak RSS %.1f MiB, installed %s), tools %.2f s (ok %s), with sha256sum %.2f s"
              " (ok %s), durable %.2f s (ok %s), load %.2f" % (
                  round_number, ours[-1][0], ours[-1][1], ours[-1][2], tools[-1][0], tools[-1][2], coreutils[-1][0],
                  coreutils[-1][2], durable[-1][0], durable[-1][2], loads[-1]), flush=True)
    server.shutdown()
    shutil.rmtree(work, ignore_errors=True)
    return {"ours": ours, "tools": tools, "coreutils": coreutils, "durable": durable, "load": max(loads),
            "ok": all(run[2] for run in ours + tools + coreutils + durable)}


def seconds_of(runs):
    return [run[0] for run in runs]


def main():
    host = os.path.abspath(sys.argv[1])
    sizes = [int(size) for size in (sys.argv[2] if len(sys.argv) > 2 else "1024").split(",")]
    work = sys.argv[3] if len(sys.argv) > 3 else "/tmp/tolvane-game-install-bench"
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    print("cores: %d" % os.cpu_count(), flush=True)
    peaks = {}
    for mib in sizes:
        # The time goal is the largest game's; the smaller ones are there for the memory's growth.
        largest = mib == max(sizes)
        goal = "<= 0.80" if largest else "-"
        name = "whole install road, %d MiB game (median of %d paired rounds)" % (mib, rounds)
        peak_name = "whole install road, %d MiB game: host peak RSS" % mib
        if not os.access(host, os.X_OK):
            print("no host at %s" % host, flush=True)
            failed_row(name, "tools", goal, "no host")
            failed_row(peak_name, "64 MiB", "< 64 MiB", "no host")
            continue
        runs = bench_size(host, mib, work, rounds)
        if not runs["ok"]:
            print("a run failed: its time is not the road's", flush=True)
            failed_row(name, "tools", goal, "a run failed")
            failed_row(peak_name, "64 MiB", "< 64 MiB", "a run failed")
            continue
        ours = seconds_of(runs["ours"])
        our_seconds, peak = median(ours), max(run[1] for run in runs["ours"])
        peaks[mib] = peak
        ratio = paired_ratio(ours, seconds_of(runs["tools"]))
        print("install road, %d MiB: host %.2f s, tools %.2f s, ratio %.2f (goal <= 0.80); host peak RSS %.1f MiB"
              " (goal < 64)" % (mib, our_seconds, median(seconds_of(runs["tools"])), ratio, peak), flush=True)
        row(name, "%.1f s" % our_seconds, "%.1f s tools" % median(seconds_of(runs["tools"])), ratio, goal,
            (ratio <= 0.80) if largest else None, runs["load"])
        row("whole install road, %d MiB game, against the tools with sha256sum" % mib, "%.1f s" % our_seconds,
            "%.1f s tools with sha256sum" % median(seconds_of(runs["coreutils"])),
            paired_ratio(ours, seconds_of(runs["coreutils"])), "-", None)
        row("whole install road, %d MiB game, against the tools removing their archive and flushing their files"
            " (rm, sync -f)" % mib, "%.1f s" % our_seconds, "%.1f s durable tools" % median(seconds_of(runs["durable"])),
            paired_ratio(ours, seconds_of(runs["durable"])), "-", None)
        row(peak_name, "%.1f MiB" % peak, "64 MiB", peak / 64.0, "< 64 MiB", peak < 64)
    if len(sizes) > 1:
        smallest, largest = min(sizes), max(sizes)
        name = "host peak RSS, %d MiB game against %d MiB" % (largest, smallest)
        if smallest in peaks and largest in peaks:
            growth = peaks[largest] / peaks[smallest]
            row(name, "%.1f MiB" % peaks[largest], "%.1f MiB" % peaks[smallest], growth, "flat (<= 1.25)",
                growth <= 1.25)
        else:
            failed_row(name, "-", "flat (<= 1.25)", "a run failed")


if __name__ == "__main__":
    main()
