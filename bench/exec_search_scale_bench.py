#!/usr/bin/env python3
"""The executable search over hostile archives at scale: tar.gz archives made by Python's
tarfile are installed by the real installer (unpack, search, file list, placement), then the
search runs again over the installed game in a fresh process, timed, with that process's peak
RSS (VmHWM). The goal is absolute: < 1 s and < 64 MiB for each archive.

  links: N links whose 4 KB targets are "a/.." repeated (each walks 1,638 parts to end where
         it began), no executable, so the search runs to its end
  long names: 50,000 empty files with 255-byte names in four 255-byte folders, no executable
  chained links: 50,000 links in chains of 40 whose 4 KB targets climb, then name the link
         before (the most parts a link may make a walk take)
Each archive of links also holds one data file: the installer refuses an archive of links alone.
A case without a figure makes the run end with an error.

Usage: exec_search_scale_bench.py BUILD_DIR [work folder] [rounds, default 3]
"""
import io
import os
import shutil
import subprocess
import sys
import tarfile

GOAL_SECONDS = 1.0
GOAL_MIB = 64.0


def climbs(length):
    """'a/..' repeated, at most length bytes."""
    return "/".join(["a/.."] * ((length + 1) // 5))


def add_folder(archive, name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    archive.addfile(info)


def add_data_file(archive):
    """The one file beside the links, which no search takes for the game's executable."""
    data = b"data"
    info = tarfile.TarInfo("data.pak")
    info.mode = 0o644
    info.size = len(data)
    archive.addfile(info, io.BytesIO(data))


def add_link(archive, name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    archive.addfile(info)


def write_links(path, count):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        add_folder(archive, "a")
        add_data_file(archive)
        target = climbs(4094)
        for index in range(count):
            add_link(archive, "l%05d" % index, target)


def write_chained_links(path, count):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        add_folder(archive, "a")
        add_data_file(archive)
        climb = climbs(4080)
        for index in range(count):
            last = "a" if index % 40 == 0 else "l%05d" % (index - 1)
            add_link(archive, "l%05d" % index, climb + "/" + last)


def write_long_names(path, count):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        top = "/".join(letter * 255 for letter in "abc")
        per_folder = 1000
        for index in range(count):
            folder = "%s/%s%03d" % (top, "d" * 252, index // per_folder)
            info = tarfile.TarInfo("%s/%s%06d" % (folder, "f" * 249, index))
            info.mode = 0o644
            archive.addfile(info)


def run_search(program, folder):
    """Seconds and peak RSS (MiB) of one search in a fresh process, and what it found; None
    when the process failed."""
    result = subprocess.run([program, "search", folder], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    output = result.stdout.split("\n")
    if result.returncode != 0 or len(output) < 3 or int(output[2]) <= 0:
        return None
    return float(output[0]) / 1000.0, int(output[2]) / 1024.0, output[1]


def row(benchmark, ours, baseline, ratio, goal, met):
    met_text = "-" if met is None else "yes" if met else "no"
    print("\t".join(["bench-row", benchmark, ours, baseline, "%.2f" % ratio, goal, met_text]), flush=True)


def failed_rows(name, why):
    """The rows of a case that gave no figure; False, as bench_archive answers then."""
    print("%s: %s" % (name, why), flush=True)
    row(name + ": search time", "failed, no figure", "-", 0.0, "< 1 s", False)
    row(name + ": search peak RSS", "failed, no figure", "-", 0.0, "< 64 MiB", False)
    return False


def bench_archive(program, work, name, write, count, rounds):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    archive = os.path.join(work, "game.tar.gz")
    write(archive, count)
    root = os.path.join(work, "root")
    installed = subprocess.run([program, "install", root, archive], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    print("%s: archive %d bytes, installed: %s" % (name, os.path.getsize(archive),
                                                  "yes" if installed.returncode == 0 else installed.stderr.strip()),
          flush=True)
    if installed.returncode != 0:
        return failed_rows(name, "the install failed")
    if installed.stdout.strip():
        return failed_rows(name, "the install recorded an executable (%s)" % installed.stdout.strip())
    runs = []
    for _ in range(rounds):
        run = run_search(program, os.path.join(root, "game"))
        if run is None or run[2]:
            return failed_rows(name, "a search failed or found an executable")
        runs.append(run)
    seconds = sorted(run[0] for run in runs)[len(runs) // 2]
    peak = max(run[1] for run in runs)
    print("%s: search %.3f s (median of %d), peak RSS %.1f MiB, load %s" % (
        name, seconds, rounds, peak, open("/proc/loadavg").read().split()[0]), flush=True)
    row(name + ": search time (median of %d)" % rounds, "%.3f s" % seconds, "-", seconds / GOAL_SECONDS, "< 1 s",
        seconds < GOAL_SECONDS)
    row(name + ": search peak RSS (whole process, VmHWM)", "%.1f MiB" % peak, "-", peak / GOAL_MIB, "< 64 MiB",
        peak < GOAL_MIB)
    return True


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    work = sys.argv[2] if len(sys.argv) > 2 else "/tmp/tolvane-exec-scale-bench"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    program = os.path.abspath(os.path.join(build, "bench", "tolvane_exec_search_scale"))
    cases = [
        ("exec search, 5,000 links with 4 KB a/.. targets", write_links, 5000),
        ("exec search, 50,000 links with 4 KB a/.. targets", write_links, 50000),
        ("exec search, 50,000 empty files with 255-byte names five levels deep", write_long_names, 50000),
        ("exec search, 50,000 links in chains of 40 with 4 KB targets", write_chained_links, 50000),
    ]
    figures = True
    for name, write, count in cases:
        try:
            figures &= bench_archive(program, os.path.join(work, "case"), name, write, count, rounds)
        except Exception as error:  # a broken case still gives its rows
            figures &= failed_rows(name, "%s: %s" % (type(error).__name__, error))
    shutil.rmtree(work, ignore_errors=True)
    # A case without a figure fails the run, as a test that can't run does.
    return 0 if figures else 1


if __name__ == "__main__":
    sys.exit(main())
