#!/usr/bin/env python3
"""Fault injection against the real headless host and the loopback sample store.

    run_faults.py --build BUILD_DIR [--source SOURCE_DIR] [--keep] [CASE_NAME_PART ...]

Every case runs build/tolvane-headless in a sandbox of its own (HOME and XDG folders) against
build/tolvane-sample-store serving a copy of the sample store, breaks something on the way
(a kill, an I/O error, a full disk, a misbehaving server, a bad or hostile archive, a race),
and checks on disk what must hold afterwards. One line per case; the last line is
"N passed, N failed". Needs strace, prlimit (util-linux) and bsdtar (libarchive-tools)."""

import argparse
import concurrent.futures
import contextlib
import errno
import gzip
import hashlib
import io
import json
import os
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import traceback
import urllib.request
import zipfile
from pathlib import Path

import cut_points
import disks

APP = "com.tolvane.launcher"
# Waits end at the state they wait for; these limits only end a hang, however starved the machine.
HANG_GUARD = 600  # seconds
HOST_TIME_LIMIT = HANG_GUARD  # seconds a single host run may take before the case fails as hung
KILLED = -signal.SIGKILL
# A case or a disk that can't run here fails. A developer's machine without root or FUSE may skip
# them by setting this to 1 (CI never does); the summary then lists each skip.
MAY_SKIP = "TOLVANE_TESTS_MAY_SKIP"


class CaseFailure(Exception):
    pass


def may_skip():
    return os.environ.get(MAY_SKIP) == "1"


def cannot_run(box, reason):
    """A case that can't run here: it fails, or it is skipped and listed in the summary when the
    switch allows it; the note to return then."""
    if not may_skip():
        raise CaseFailure(f"can't run here: {reason}")
    box.suite.skipped.append(f"{box.dir.name}: {reason}")
    return f"skipped: {reason}"


def expect(condition, text):
    if not condition:
        raise CaseFailure(text)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for piece in iter(lambda: stream.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def pattern_bytes(size, seed):
    """Incompressible, reproducible bytes."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{seed}-{counter}".encode()).digest()
        counter += 1
    return bytes(out[:size])


def deadline_wait(condition, seconds, what):
    """Waits for the condition; `seconds` only ends a hang (HANG_GUARD)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise CaseFailure(f"timed out waiting for {what}")


# ---------------------------------------------------------------- the sample store


class Store:
    def __init__(self, program, fixtures, log):
        self.log = Path(log)
        self.process = subprocess.Popen([str(program), "--fixtures", str(fixtures), "--log", str(log)],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.base = self.process.stdout.readline().strip()
        if not self.base.startswith("http://127.0.0.1:"):
            self.stop()
            raise CaseFailure(f"the sample store did not start: {self.base!r}")
        self.port = int(self.base.rsplit(":", 1)[1])

    def control(self, what, body):
        request = urllib.request.Request(f"{self.base}/_control/{what}", data=json.dumps(body).encode(),
                                         method="PUT", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=HANG_GUARD) as answer:
            answer.read()

    def fault(self, match, mode, **extra):
        self.control("fault", dict(match=match, mode=mode, **extra))

    def throttle(self, bytes_per_second):
        self.control("throttle", {"bytes_per_second": bytes_per_second})

    def requests(self):
        if not self.log.exists():
            return []
        lines = self.log.read_text().splitlines()
        return [json.loads(line) for line in lines if line.strip()]

    def file_requests(self, name):
        return [r for r in self.requests() if r["target"].startswith("/files/") and name in r["target"]]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# ---------------------------------------------------------------- one case's sandbox


class Host:
    """The outcome of one host run: exit code and its lines."""

    def __init__(self, code, out, err):
        self.code = code
        self.err = err
        self.lines = []
        for line in out.splitlines():
            try:
                self.lines.append(json.loads(line))
            except ValueError:
                pass

    def answers(self):
        return [line for line in self.lines if "ok" in line or "err" in line]

    def events(self, name, slug=None):
        found = []
        for line in self.lines:
            if line.get("event") != name:
                continue
            payload = line.get("payload")
            if slug is None or (isinstance(payload, dict) and payload.get("slug") == slug):
                found.append(payload)
        return found

    def phases(self, slug):
        return [p["phase"] for p in self.events("dl://progress", slug)]

    def last_progress(self, slug):
        progress = self.events("dl://progress", slug)
        return progress[-1] if progress else None


class Sandbox:
    def __init__(self, suite, name):
        self.suite = suite
        self.dir = suite.work / name
        if self.dir.exists():
            shutil.rmtree(self.dir)
        self.dir.mkdir(parents=True)
        self.fixtures = self.dir / "store"
        shutil.copytree(suite.source / "fixtures", self.fixtures, ignore=shutil.ignore_patterns("img"))
        self.home = self.dir / "user"
        for part in ("home", "config", "data", "cache", "run"):
            (self.home / part).mkdir(parents=True, mode=0o700)
        config = self.home / "config" / APP
        config.mkdir(parents=True)
        (config / "settings.json").write_text(json.dumps({"auto_update_games": False}))
        self.store = Store(suite.store_program, self.fixtures, self.dir / "requests.log")
        self.api = self.store.base

    # Folders of the launcher inside the sandbox.
    @property
    def local_dir(self):
        return self.home / "data" / APP

    @property
    def root(self):
        return self.home / "data" / "Tolvane" / "Games"

    def game_dir(self, slug):
        return self.root / slug

    def downloads(self):
        folder = self.root / ".downloads"
        return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []

    def environment(self):
        return {
            "HOME": str(self.home / "home"),
            "XDG_CONFIG_HOME": str(self.home / "config"),
            "XDG_DATA_HOME": str(self.home / "data"),
            "XDG_CACHE_HOME": str(self.home / "cache"),
            "XDG_RUNTIME_DIR": str(self.home / "run"),
            "PATH": "/usr/bin:/bin",
            "TOLVANE_API": self.api,
        }

    def host_command(self, calls, wait=True, together=False):
        # The download worker is background work; the update check stays out of the way
        # because automatic game updates are off in the sandbox.
        command = [str(self.suite.host_program)]
        if wait:
            command += ["--wait-downloads", "--linger-ms", str(HOST_TIME_LIMIT * 1000)]
        if together:
            command.append("--together")
        for name, args in calls:
            command += [name, json.dumps(args)]
        return command

    def run(self, calls, wrapper=(), ignore_file_size_signal=False, expect_code=0, together=False, cwd=None):
        """Runs the host to its end; `wrapper` goes in front (strace, prlimit); `together`
        sends every call at once instead of one after the other's answer; `cwd` is its working folder."""

        def ignore_xfsz():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        try:
            done = subprocess.run(list(wrapper) + self.host_command(calls, together=together), env=self.environment(),
                                  capture_output=True, text=True, timeout=HOST_TIME_LIMIT + 30, cwd=cwd,
                                  preexec_fn=ignore_xfsz if ignore_file_size_signal else None)
        except subprocess.TimeoutExpired:
            raise CaseFailure(f"the host did not end: {calls}")
        host = Host(done.returncode, done.stdout, done.stderr)
        if expect_code is not None:
            expect(host.code == expect_code, f"host ended with {host.code}, not {expect_code}: {host.err[-400:]}")
        return host

    def start(self, calls, keep_output=False):
        """Starts the host and hands back the process, its output piped when asked."""
        return subprocess.Popen(self.host_command(calls), env=self.environment(),
                                stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, text=True)

    def install(self, slug, force=False, wrapper=(), **options):
        args = {"slug": slug, "force": True} if force else {"slug": slug}
        return self.run([("install_game", args)], wrapper=wrapper, **options)

    def verify(self, slug):
        host = self.run([("verify_game", {"slug": slug})])
        answer = host.answers()[0]
        return answer.get("ok"), answer.get("err")

    # What must hold on disk.
    def installs(self):
        """installs.json parsed; a broken file fails the case."""
        path = self.local_dir / "installs.json"
        if not path.exists():
            return {}
        try:
            index = json.loads(path.read_text())
        except ValueError as error:
            raise CaseFailure(f"installs.json does not parse: {error}")
        expect(isinstance(index, dict), "installs.json is not an object")
        return index

    def record(self, slug):
        path = self.game_dir(slug) / ".tolvane.json"
        return json.loads(path.read_text()) if path.exists() else None

    def expect_installed_whole(self, slug, build_id=None):
        expect(slug in self.installs(), f"{slug} is not in installs.json")
        record = self.record(slug)
        expect(record is not None, f"{slug} has no record file")
        if build_id is not None:
            expect(record["build_id"] == build_id, f"record names build {record['build_id']}, not {build_id}")
        report, error = self.verify(slug)
        expect(error is None and report.get("ok") is True, f"verify_game of {slug}: {report or error}")

    def expect_not_installed(self, slug):
        expect(slug not in self.installs(), f"{slug} is registered in installs.json")
        expect(not self.game_dir(slug).exists(), f"a game folder of {slug} was left")
        staging = self.root / ".staging"
        expect(not staging.exists() or not any(staging.iterdir()), "a staging folder was left")

    # The sample store's games.
    def add_game(self, slug, archive_name, kind, build_id, version="1.0.0", exec_hint=None, sha256=None, size=None):
        archive = self.fixtures / "builds" / archive_name
        template = json.loads((self.fixtures / "games" / "lanternfall.json").read_text())
        build = {"arch": "x64", "filename": archive_name, "id": build_id, "kind": kind, "platform": "linux",
                 "sha256": sha256 or sha256_of(archive), "size": archive.stat().st_size if size is None else size,
                 "url": f"fixture://builds/{archive_name}", "version": version}
        if exec_hint:
            build["exec"] = exec_hint
        template.update({"slug": slug, "title": slug.replace("-", " ").title(), "latest_version": version})
        template["latest"].update({"builds": [build], "version": version})
        (self.fixtures / "games" / f"{slug}.json").write_text(json.dumps(template, indent=2))
        return build

    def add_zip_game(self, slug, files, build_id, version="1.0.0", **options):
        name = f"{slug}-{version}.zip"
        write_zip(self.fixtures / "builds" / name, files)
        return self.add_game(slug, name, "zip", build_id, version, exec_hint="bin/game", **options)

    def sign_in(self):
        config = self.home / "config" / APP
        (config / "auth.json").write_text(json.dumps({"token": "fault-token", "user": {"username": "tester"}}))
        os.chmod(config / "auth.json", 0o600)

    def partial_of(self, slug, build_id):
        return self.root / ".downloads" / f"{slug}-{build_id}.part"

    def seed_partial(self, slug, build, data, root=None):
        """A partial download of `build` holding `data`, with its resume marker, in the download
        folder of `root` (the default install folder unless given)."""
        part = (root or self.root) / ".downloads" / f"{slug}-{build['id']}.part"
        part.parent.mkdir(parents=True, exist_ok=True)
        part.write_bytes(data)
        marker = {"build_id": build["id"], "sha256": build["sha256"].lower(), "size": build["size"]}
        part.with_name(part.name + ".json").write_text(json.dumps(marker, separators=(",", ":")))
        return part

    def close(self):
        self.store.stop()
        if not self.suite.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def write_zip(path, files, stored=True):
    compression = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.startswith("bin/") else 0o644) << 16
            info.compress_type = compression
            archive.writestr(info, data)


def tar_entry(archive, name, data=b"", kind=tarfile.REGTYPE, link="", mode=0o644, size=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1700000000
    info.linkname = link
    if kind == tarfile.REGTYPE:
        info.size = len(data) if size is None else size
        archive.addfile(info, io.BytesIO(data))
    else:
        archive.addfile(info)


def the_game(version):
    """A small game whose versions differ in every kind of way an update can: a changed file,
    an unchanged one, a file the new version drops and one it adds, in nested folders."""
    files = {
        "bin/game": f"#!/bin/sh\necho game {version}\n".encode(),
        "data/common.pak": pattern_bytes(40_000, "common"),
        "data/levels/one.lvl": pattern_bytes(30_000, f"one-{version}"),
    }
    if version == "1.0.0":
        files["data/old/only-in-old.pak"] = pattern_bytes(20_000, "old")
    else:
        files["data/new/only-in-new.pak"] = pattern_bytes(25_000, "new")
        files["docs/readme.txt"] = b"new in 2\n"
    return files


def many_file_game(version):
    """The small game with 600 more small files: enough that the installer flushes its file
    system once instead of each file."""
    files = the_game(version)
    files.update({f"data/many/{index:03d}.dat": pattern_bytes(100 + index, f"many-{index}") for index in range(600)})
    return files


def expect_game_files(folder, files, other_files):
    """The folder holds exactly `files` (by content) and none of the other version's own files."""
    for name, data in files.items():
        path = folder / name
        expect(path.is_file() and path.read_bytes() == data, f"{name} is not the installed version's")
    for name in other_files:
        if name not in files:
            expect(not (folder / name).exists(), f"{name} of the other version is still there")


# ---------------------------------------------------------------- cases

CASES = []


def case(function):
    CASES.append(function)
    return function


BIG = 6 * 1024 * 1024


def big_game(box, slug="big-game", build_id=700):
    """A game whose download takes long enough to break into."""
    return box.add_zip_game(slug, {"bin/game": b"#!/bin/sh\n", "data/big.pak": pattern_bytes(BIG, slug)}, build_id)


def expect_resumed(box, name, part_bytes, size):
    """The download after the break asked for the rest only, and got it."""
    # The store logs a request once its answer is sent, which may be after the host ended.
    deadline_wait(lambda: any(r["range"] == f"bytes={part_bytes}-" for r in box.store.file_requests(name)), HANG_GUARD,
                  "the resumed request in the store's log")
    requests = box.store.file_requests(name)
    expect(requests, "no request for the build")
    last = requests[-1]
    expect(last["range"] == f"bytes={part_bytes}-", f"resumed with Range {last['range']!r}, not bytes={part_bytes}-")
    expect(last["status"] == 206 and last["sent"] == size - part_bytes, f"resume answer {last}")


def expect_clear_error_or_whole(box, host, retry):
    """The big game's run either failed clearly, with nothing installed, and `retry()` then
    installs it, or it installed; either way the game ends whole. Gives the first run's end."""
    last = host.last_progress("big-game")
    if last["phase"] == "error":
        expect(last["error"], "an error without a message")
        expect(not host.events("game://installed"), "an error and an install at once")
        box.expect_not_installed("big-game")
        host = retry()
    expect(host.phases("big-game")[-1] == "done", f"phases {host.phases('big-game')}")
    box.expect_installed_whole("big-game", 700)
    installed = box.game_dir("big-game") / "data" / "big.pak"
    expect(installed.read_bytes() == pattern_bytes(BIG, "big-game"), "the installed file differs from the build")
    return f"error, then done ({last['error'][:60]})" if last["phase"] == "error" else last["phase"]


@case
def kill_mid_download(box):
    """kill -9 while the body streams: the partial and its marker stay, the next start resumes
    from them without fetching a byte twice, and the game installs whole."""
    build = big_game(box)
    box.store.throttle(3 * 1024 * 1024)
    process = box.start([("install_game", {"slug": "big-game"})])
    part = box.partial_of("big-game", 700)
    deadline_wait(lambda: part.exists() and part.stat().st_size >= 1024 * 1024, HANG_GUARD, "a first piece on disk")
    process.kill()
    process.wait()
    box.installs()
    expect(box.downloads() == ["big-game-700.part", "big-game-700.part.json"], f"downloads: {box.downloads()}")
    part_bytes = part.stat().st_size
    expect(part_bytes < build["size"], "the download ended before the kill")
    box.store.throttle(0)
    host = box.install("big-game")
    expect(host.phases("big-game")[-1] == "done", f"phases {host.phases('big-game')}")
    expect_resumed(box, "big-game", part_bytes, build["size"])
    box.expect_installed_whole("big-game", 700)
    expect(box.downloads() == [], "the partial files were not removed")


@case
def store_streams_a_large_build(box):
    """The sample store sends a large build in blocks as it goes: a ranged request gets the right
    bytes and the log counts them, while the store never holds the file in memory."""
    size, offset = 768 * 1024 * 1024, 600 * 1024 * 1024
    path = box.fixtures / "builds" / "huge.bin"
    with open(path, "wb") as huge:
        huge.truncate(size)
        huge.seek(offset)
        huge.write(b"tolvane")
    request = urllib.request.Request(f"{box.store.base}/files/builds/huge.bin", headers={"Range": f"bytes={offset}-"})
    received = 0
    with urllib.request.urlopen(request, timeout=HANG_GUARD) as answer:
        expect(answer.status == 206, f"status {answer.status}")
        expect(answer.read(7) == b"tolvane", "the range does not start at its offset")
        received = 7
        while block := answer.read(1 << 20):
            received += len(block)
    expect(received == size - offset, f"{received} bytes received, not {size - offset}")
    logged = box.store.file_requests("huge.bin")
    expect(logged and logged[-1]["sent"] == size - offset, f"log: {logged}")
    with open(f"/proc/{box.store.process.pid}/status") as status:
        peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    expect(peak_kib < 128 * 1024, f"the store's peak memory reached {peak_kib // 1024} MiB")


def update_scenario(box):
    """The game at 1.0.0 installed with a save file beside it, and 2.0.0 in the store."""
    box.add_zip_game("the-game", the_game("1.0.0"), 501, "1.0.0")
    box.install("the-game")
    saves = box.game_dir("the-game") / "saves"
    saves.mkdir()
    (saves / "slot1.sav").write_bytes(b"precious")
    box.add_zip_game("the-game", the_game("2.0.0"), 502, "2.0.0")


def expect_old_or_new_whole(box, first_install=False, game=the_game):
    """After a break: the game folder holds 1.0.0 or 2.0.0 whole, its save file kept, and is
    registered; for a first install, no game at all is the old state."""
    index = box.installs()
    record = box.record("the-game")
    if first_install and record is None:
        expect("the-game" not in index, "installs.json names a game folder without a record")
        return None
    expect(record is not None, "the game folder has no record")
    expect(index.get("the-game") == str(box.game_dir("the-game")), "installs.json lost the game")
    versions = {501: "1.0.0", 502: "2.0.0"}
    expect(record["build_id"] in versions, f"record names build {record['build_id']}")
    version = versions[record["build_id"]]
    other = "2.0.0" if version == "1.0.0" else "1.0.0"
    expect_game_files(box.game_dir("the-game"), game(version), game(other))
    if not first_install:
        expect((box.game_dir("the-game") / "saves" / "slot1.sav").read_bytes() == b"precious",
               "the save file was lost")
    report, error = box.verify("the-game")
    expect(error is None and report.get("ok") is True, f"verify_game: {report or error}")
    return version


RENAMES = ("rename", "renameat", "renameat2")


def rename_calls(trace_file):
    """(thread, source, target) of every rename in an strace -f -o file, in order."""
    calls = []
    for line in Path(trace_file).read_text().splitlines():
        parts = line.split(None, 1)
        if len(parts) < 2 or "resumed>" in line:
            continue
        call = parts[1]
        name = call.split("(", 1)[0]
        if name not in RENAMES or "= -1" in call:
            continue
        quoted = call.split('"')[1::2]
        if len(quoted) >= 2:
            calls.append((parts[0], quoted[0], quoted[1]))
    return calls


def kill_at_each_rename(box, first_install, game=the_game):
    """Runs the install once under strace to list its renames, then once per rename from the
    same starting state, killed at that rename, and checks the state a new start finds."""
    snapshot = box.dir / "snapshot"
    shutil.copytree(box.home, snapshot, symlinks=True)
    trace = box.dir / "renames.trace"
    box.install("the-game", wrapper=["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=" + ",".join(RENAMES)])
    calls = rename_calls(trace)
    expect(len(calls) >= 5, f"only {len(calls)} renames seen")
    expect(expect_old_or_new_whole(box, first_install, game) == "2.0.0", "the run without a break did not install 2.0.0")
    failures = []
    for index, (thread, source, target) in enumerate(calls):
        # strace counts per thread, and its -P matches a rename by the old name only.
        nth = sum(1 for t, s, _ in calls[: index + 1] if (t, s) == (thread, source))
        shutil.rmtree(box.home)
        shutil.copytree(snapshot, box.home, symlinks=True)
        shown = Path(target).relative_to(box.home) if target.startswith(str(box.home)) else target
        label = f"rename {index + 1}/{len(calls)} -> {shown}"
        try:
            host = box.install("the-game", expect_code=None, wrapper=[
                "strace", "-f", "-qq", "-o", "/dev/null", "-P", source,
                "-e", f"inject={','.join(RENAMES)}:signal=KILL:when={nth}"])
            expect(host.code == KILLED, f"the host was not stopped there (exit {host.code})")
            try:
                expect_old_or_new_whole(box, first_install, game)
            except CaseFailure as error:
                failures.append(f"{label}: {error}")
            host = box.install("the-game", force=True)
            expect(host.phases("the-game")[-1] == "done", f"repair: {host.last_progress('the-game')}")
            expect(expect_old_or_new_whole(box, first_install, game) == "2.0.0", "the repair did not install 2.0.0")
            staging = box.root / ".staging"
            expect(not staging.exists() or not any(staging.iterdir()), "a staging folder outlived the repair")
        except CaseFailure as error:
            failures.append(f"{label}: {error}")
    expect(not failures, "; ".join(failures))
    return f"{len(calls)} kill points"


@case
def kill_at_each_rename_of_an_update(box):
    """kill -9 at every rename of the update of an installed game, then start again:
    installs.json parses, the folder holds the old or the new game whole (never a mix) with the
    save file kept, and a repair installs the new game."""
    update_scenario(box)
    return kill_at_each_rename(box, first_install=False)


@case
def kill_at_each_rename_of_a_first_install(box):
    """kill -9 at every rename of a first install, then start again: no game or the whole game,
    registered or adopted, and the next try installs it."""
    box.add_zip_game("the-game", the_game("2.0.0"), 502, "2.0.0")
    return kill_at_each_rename(box, first_install=True)


def write_tar_gz(path, files):
    """A tar.gz by Python's tarfile: a bytes value is a file, a ("link", target) value a link."""
    with tarfile.open(path, "w:gz") as archive:
        for name, data in files.items():
            if isinstance(data, tuple):
                tar_entry(archive, name, kind=tarfile.SYMTYPE, link=data[1], mode=0o777)
            else:
                tar_entry(archive, name, data, mode=0o755 if name.startswith("bin/") else 0o644)


def add_tar_game(box, slug, files, build_id, version):
    name = f"{slug}-{version}.tar.gz"
    write_tar_gz(box.fixtures / "builds" / name, files)
    return box.add_game(slug, name, "tar.gz", build_id, version, exec_hint="bin/game")


def installed_then_offered(box, slug, old, new, build_id=601):
    """`slug` installed from the `old` files, then the `new` files offered as 2.0.0."""
    add_tar_game(box, slug, old, build_id, "1.0.0")
    host = box.install(slug)
    expect(host.phases(slug)[-1] == "done", f"first install of {slug}: {host.last_progress(slug)}")
    add_tar_game(box, slug, new, build_id + 1, "2.0.0")


def expect_tree_kept(folder, files):
    """Every file (by content) and link (by target) of `files` is there as it was."""
    for name, data in files.items():
        path = folder / name
        if isinstance(data, tuple):
            expect(path.is_symlink() and os.readlink(path) == data[1], f"the link {name} changed")
        else:
            expect(path.is_file() and not path.is_symlink() and path.read_bytes() == data, f"{name} changed")


def move_game_behind_a_link(box, slug, disk):
    """Moves the game folder into `disk`, links it back and lets the game write a save file there."""
    folder = disk / slug
    shutil.move(str(box.game_dir(slug)), str(folder))
    box.game_dir(slug).symlink_to(folder)
    (folder / "saves").mkdir()
    (folder / "saves" / "slot1.sav").write_bytes(b"precious")
    return folder


# The game wrote saves/slot1.sav (or config/user.cfg beside its own config/default.cfg); version 2
# ships that folder as a file or a link, or ships a default saves/slot1.sav.
KIND_CHANGES = [
    ("saves-file", {}, {"saves": b"now a file"}, "saves/slot1.sav", "saves"),
    ("saves-link", {}, {"saves": ("link", "bin")}, "saves/slot1.sav", "saves"),
    ("config-file", {"config/default.cfg": b"defaults"}, {"config": b"now a file"}, "config/user.cfg", "config"),
    ("default-save", {}, {"saves/slot1.sav": b"default save"}, "saves/slot1.sav", "saves/slot1.sav"),
]


@case
def update_where_the_games_own_files_lie_in_the_way(box):
    """Version 2 needs a path that holds the game's own files (a folder of saves becomes a file or
    a link, or version 2 ships a save file the game wrote): the update fails before anything
    moves, naming the path, and leaves version 1 whole, registered and verified, with the game's
    file where it was."""
    for slug, old_extra, new_extra, own_file, path in KIND_CHANGES:
        old = {"bin/game": b"#!/bin/sh\necho 1\n", "data/common.pak": pattern_bytes(30_000, slug), **old_extra}
        new = {"bin/game": b"#!/bin/sh\necho 2\n", "data/common.pak": pattern_bytes(30_000, slug), **new_extra}
        installed_then_offered(box, slug, old, new)
        own = box.game_dir(slug) / own_file
        own.parent.mkdir(exist_ok=True)
        own.write_bytes(b"precious")
        host = box.install(slug)
        last = host.last_progress(slug)
        wanted = f"The update needs the path {path}, which holds your own files: move them and try again"
        expect(last["phase"] == "error" and last["error"] == wanted, f"{slug}: {last}")
        expect(not host.events("game://installed"), f"{slug}: installed")
        box.expect_installed_whole(slug, 601)
        expect_tree_kept(box.game_dir(slug), old)
        expect(own.read_bytes() == b"precious", f"{slug}: {own_file} was lost")
        staging = box.root / ".staging"
        expect(not staging.exists() or not any(staging.iterdir()), f"{slug}: a staging folder was left")


@case
def update_after_the_install_folder_changed(box):
    """After the install folder changed, an update goes into the folder the game was installed in,
    beside its save file, which uninstall then removes; only a new install uses the new folder."""
    update_scenario(box)
    new_root = box.dir / "new-games"
    host = box.run([("settings_set", {"patch": {"install_dir": str(new_root)}})])
    expect("ok" in host.answers()[0], f"settings_set: {host.answers()}")
    host = box.install("the-game")
    expect(host.phases("the-game")[-1] == "done", f"update: {host.last_progress('the-game')}")
    expect(expect_old_or_new_whole(box) == "2.0.0", "the update did not install 2.0.0")
    expect(not (new_root / "the-game").exists(), "a second copy went into the new install folder")
    box.add_zip_game("other-game", {"bin/game": b"#!/bin/sh\n"}, 520)
    box.install("other-game")
    expect((new_root / "other-game" / ".tolvane.json").is_file(), "a new install did not use the new folder")
    host = box.run([("uninstall_game", {"slug": "the-game"})])
    expect(host.answers()[0] == {"ok": None}, f"uninstall: {host.answers()}")
    expect(not box.game_dir("the-game").exists(), "uninstall left the game's folder")


@case
def update_of_a_game_folder_linked_to_another_file_system(box):
    """The game folder is a link to a folder on a tmpfs (/dev/shm), and version 1's link `data`
    becomes a folder in version 2: the update completes, file by file, beside the save file. A
    folder half updated (version 2's bin/game, version 1's record and link) is mended by a repair."""
    old = {"bin/game": b"#!/bin/sh\necho 1\n", "assets/common.pak": pattern_bytes(30_000, "assets"),
           "data": ("link", "assets")}
    new = {"bin/game": b"#!/bin/sh\necho 2\n", "data/common.pak": pattern_bytes(30_000, "data"),
           "data/levels/one.lvl": pattern_bytes(9_000, "one")}
    installed_then_offered(box, "linked", old, new)
    other_disk = Path(tempfile.mkdtemp(prefix="tolvane-fault-", dir="/dev/shm"))
    try:
        folder = move_game_behind_a_link(box, "linked", other_disk)
        version_1 = other_disk / "version-1"
        shutil.copytree(folder, version_1, symlinks=True)
        expect(os.stat(folder).st_dev != os.stat(box.root).st_dev, "/dev/shm is on the same file system")

        for step in ("update", "repair"):
            host = box.install("linked", force=step == "repair")
            expect(host.phases("linked")[-1] == "done", f"{step}: {host.last_progress('linked')}")
            box.expect_installed_whole("linked", 602)
            expect(box.game_dir("linked").is_symlink(), f"{step}: the game folder is no longer a link")
            expect_tree_kept(folder, new)
            expect(not (folder / "assets").exists(), f"{step}: version 1's assets are still there")
            expect((folder / "saves" / "slot1.sav").read_bytes() == b"precious", f"{step}: the save file was lost")
            if step == "repair":
                break
            # What an update that broke off halfway left: version 2's program, version 1's rest.
            shutil.rmtree(folder)
            shutil.copytree(version_1, folder, symlinks=True)
            (folder / "bin" / "game").write_bytes(new["bin/game"])
            report, _ = box.verify("linked")
            expect(report.get("ok") is False, f"{step}: the half-updated folder verified")
    finally:
        shutil.rmtree(other_disk, ignore_errors=True)


@case
def game_folder_that_links_to_a_file(box):
    """The game folder is a link to the user's file: a first install, an update and a repair each
    fail with a clear error; the file keeps its bytes, the link stays, an installed game stays
    registered, and no staging or trash folder is left."""
    version_1 = {"bin/game": b"#!/bin/sh\necho 1\n"}
    for number, road in enumerate(("install", "update", "repair")):
        slug = f"linked-{road}"
        build_id = 640 + 10 * number
        if road == "install":
            add_tar_game(box, slug, version_1, build_id, "1.0.0")
        else:
            add_tar_game(box, slug, version_1, build_id, "1.0.0")
            host = box.install(slug)
            expect(host.phases(slug)[-1] == "done", f"first install of {slug}: {host.last_progress(slug)}")
            if road == "update":
                add_tar_game(box, slug, {"bin/game": b"#!/bin/sh\necho 2\n"}, build_id + 1, "2.0.0")
            shutil.rmtree(box.game_dir(slug))
        box.root.mkdir(parents=True, exist_ok=True)
        victim = box.dir / f"victim-{road}.txt"
        victim.write_bytes(b"the user's notes")
        box.game_dir(slug).symlink_to(victim)
        host = box.install(slug, force=road == "repair")
        last = host.last_progress(slug)
        wanted = f"{box.game_dir(slug)} is neither a folder nor a link to one: move it away and try again"
        expect(last["phase"] == "error" and last["error"] == wanted, f"{road}: {last}")
        expect(victim.read_bytes() == b"the user's notes", f"{road}: the user's file changed")
        expect(box.game_dir(slug).is_symlink() and os.readlink(box.game_dir(slug)) == str(victim),
               f"{road}: the link changed")
        expect((slug in box.installs()) == (road != "install"), f"{road}: registered {box.installs()}")
        for leftover in (".staging", ".trash"):
            folder = box.root / leftover
            expect(not folder.exists() or not any(folder.iterdir()), f"{road}: {leftover} was left")
    # A link that leads nowhere, or round in a loop, is named the same way.
    for kind in ("dangling", "looping"):
        slug = f"linked-{kind}"
        add_tar_game(box, slug, version_1, 690, "1.0.0")
        target = box.dir / "nowhere" if kind == "dangling" else box.game_dir(slug)
        box.game_dir(slug).symlink_to(target)
        last = box.install(slug).last_progress(slug)
        wanted = f"{box.game_dir(slug)} is neither a folder nor a link to one: move it away and try again"
        expect(last["phase"] == "error" and last["error"] == wanted, f"{kind}: {last}")
        expect(os.readlink(box.game_dir(slug)) == str(target), f"{kind}: the link changed")
        expect(not (box.dir / "nowhere").exists(), f"{kind}: something was made behind the link")


def expect_refused_for_room(box, slug, short_folder, game_folder, old):
    """The update of `slug` is refused before anything moves, naming the folder short of room;
    build 601 (`old`) stays whole in `game_folder`."""
    last = box.install(slug).last_progress(slug)
    expect(last["phase"] == "error" and re.fullmatch(
        rf"Not enough free space on {re.escape(str(short_folder))}: the update needs \d+ KB more\. "
        r"Free some space and try again", last["error"]), f"short of room: {last}")
    box.expect_installed_whole(slug, 601)
    expect_tree_kept(game_folder, old)


@case
def update_onto_a_nearly_full_file_system(box):
    """The game folder links to a small tmpfs. Without room there for version 2 the update is
    refused before anything moves, saying how much more room it needs, and version 1 stays whole
    beside the save file. With room but too few inodes, the copies stop partway (version 2's new
    data/aa.pak and data/ab.pak already in), the error names the real cause and says a repair
    mends the game. The store then offers version 3 with another data/aa.pak and no data/ab.pak:
    its update is killed in the middle of the copies, and the repair still mends the game, every
    file of versions 1 and 2 that version 3 has not gone."""
    if os.geteuid() != 0:
        return cannot_run(box, "mounting a tmpfs needs root")
    old = {"bin/game": b"#!/bin/sh\necho 1\n", "data/a.pak": pattern_bytes(300_000, "a1")}
    new = {"bin/game": b"#!/bin/sh\necho 2\n", "data/a.pak": pattern_bytes(300_000, "a2"),
           "data/aa.pak": pattern_bytes(1_000, "aa2"), "data/ab.pak": pattern_bytes(1_000, "ab2"),
           "data/b.pak": pattern_bytes(400_000, "b"), "data/c.pak": pattern_bytes(10_000, "c")}
    newer = {"bin/game": b"#!/bin/sh\necho 3\n", "data/a.pak": pattern_bytes(300_000, "a3"),
             "data/aa.pak": pattern_bytes(1_000, "aa3"), "data/b.pak": pattern_bytes(400_000, "b"),
             "data/c.pak": pattern_bytes(10_000, "c")}
    installed_then_offered(box, "full", old, new)
    disk = box.dir / "small-disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=1000", "tolvane-fault", str(disk)], check=True)
    try:
        folder = move_game_behind_a_link(box, "full", disk)
        filler = disk / "filler"
        filler.write_bytes(bytes(500_000))

        expect_refused_for_room(box, "full", folder, folder, old)
        expect(not (folder / "data" / "b.pak").exists(), "a file of version 2 was copied in")

        # Room enough, but inodes only for the list of what is placed and version 2's first two
        # new files.
        filler.unlink()
        used = os.statvfs(disk).f_files - os.statvfs(disk).f_ffree
        subprocess.run(["mount", "-o", f"remount,nr_inodes={used + 3}", str(disk)], check=True)
        host = box.install("full")
        last = host.last_progress("full")
        wanted = (f"The update stopped partway: {folder}/data/b.pak: No space left on device. "
                  "Repair the game to mend it")
        expect(last["phase"] == "error" and last["error"] == wanted, f"stopped partway: {last}")
        expect(box.record("full")["build_id"] == 601, "the record changed")
        expect(not (folder / "data" / "b.pak").exists(), "half a file was left")
        expect((folder / "data" / "ab.pak").exists(), "version 2's new files were not copied before the stop")

        # Killed in the middle of the copies of version 3 (each file goes in one sendfile): no
        # torn file is left where the build's file belongs, so the repair goes through.
        add_tar_game(box, "full", newer, 603, "3.0.0")
        subprocess.run(["mount", "-o", "remount,nr_inodes=1000", str(disk)], check=True)
        host = box.install("full", expect_code=None, wrapper=[
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=sendfile:signal=KILL:when=4"])
        expect(host.code == KILLED, f"the host was not stopped in the copies (exit {host.code})")
        temporaries = [str(p) for p in disk.rglob("*") if p.name.startswith(".tolvane-copy")]
        expect(not temporaries, f"the killed copy left {temporaries}")
        host = box.install("full", force=True)
        expect(host.phases("full")[-1] == "done", f"repair: {host.last_progress('full')}")
        box.expect_installed_whole("full", 603)
        expect_tree_kept(folder, newer)
        for gone in ("data/ab.pak", ".tolvane-placing.json"):
            expect(not (folder / gone).exists(), f"{gone} is still there after the repair")
        expect((folder / "saves" / "slot1.sav").read_bytes() == b"precious", "the save file was lost")
    finally:
        subprocess.run(["umount", str(disk)], check=False)


def unmount_under(folder):
    """Unmounts whatever is mounted below `folder`, wherever a fault moved it, deepest first."""
    points = [line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()]
    for point in sorted((p for p in points if p.startswith(f"{folder}/")), key=len, reverse=True):
        subprocess.run(["umount", point], check=False)
    disks.release_under(folder)


@case
def update_with_a_file_system_mounted_inside_the_game(box):
    """The game's data/ is a small tmpfs mounted there, holding the save file. Without room there
    for version 2 the update is refused before anything moves, naming data/, and version 1 stays
    whole beside the save. With room the update goes in place: the mount and the save stay. An
    uninstall never enters the mount: it fails naming data/, and the save and the game's record
    stay."""
    if os.geteuid() != 0:
        return cannot_run(box, "mounting a tmpfs needs root")
    old = {"bin/game": b"#!/bin/sh\necho 1\n", "data/a.pak": pattern_bytes(100_000, "a1")}
    new = {"bin/game": b"#!/bin/sh\necho 2\n", "data/a.pak": pattern_bytes(100_000, "a2"),
           "data/b.pak": pattern_bytes(400_000, "b"), "docs/readme.txt": b"new in 2\n"}
    installed_then_offered(box, "mounted", old, new)
    game = box.game_dir("mounted")
    data = game / "data"
    aside = box.dir / "data-aside"
    shutil.move(str(data), str(aside))
    data.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tolvane-fault", str(data)], check=True)
    try:
        for path in aside.iterdir():
            shutil.copy2(path, data / path.name)
        save = data / "slot1.sav"
        save.write_bytes(b"precious")

        expect_refused_for_room(box, "mounted", data, game, old)
        expect(save.read_bytes() == b"precious", "the save file was lost")

        subprocess.run(["mount", "-o", "remount,size=2m", str(data)], check=True)
        host = box.install("mounted")
        expect(host.phases("mounted")[-1] == "done", f"update: {host.last_progress('mounted')}")
        box.expect_installed_whole("mounted", 602)
        expect_tree_kept(game, new)
        expect(os.path.ismount(data) and save.read_bytes() == b"precious", "the mount or the save file was lost")

        host = box.run([("uninstall_game", {"slug": "mounted"})])
        error = host.answers()[0].get("err", {})
        expect(error.get("code") == "uninstall_failed" and f"{data} is on another file system" in error.get("message", ""),
               f"uninstall answered {host.answers()}")
        expect(save.read_bytes() == b"precious" and (data / "b.pak").exists(), "the uninstall went into the mount")
        expect("mounted" in box.installs() and box.record("mounted"), "the game's record went before its files")
    finally:
        unmount_under(box.dir)


@case
def update_keeps_folder_modes_and_attributes(box):
    """An update widens no folder: the game folder (0750), a folder the game made (0700, with an
    extended attribute) and, in a folder the game folder links into, the unrelated .ssh (0700)
    keep their modes and attributes."""
    old = {"bin/game": b"#!/bin/sh\necho 1\n", "data/common.pak": pattern_bytes(30_000, "common")}
    new = {"bin/game": b"#!/bin/sh\necho 2\n", "data/common.pak": pattern_bytes(30_000, "common"),
           "docs/readme.txt": b"new in 2\n"}
    installed_then_offered(box, "plain", old, new)
    installed_then_offered(box, "linked", old, new, build_id=611)
    shelf = box.dir / "shelf"
    shutil.move(str(box.game_dir("linked")), str(shelf))
    box.game_dir("linked").symlink_to(shelf)
    (shelf / ".ssh").mkdir(mode=0o700)
    (shelf / ".ssh" / "id_ed25519").write_bytes(b"secret")
    os.chmod(shelf / ".ssh" / "id_ed25519", 0o600)
    folders = {}
    for slug in ("plain", "linked"):
        game = box.game_dir(slug).resolve()
        (game / "saves").mkdir(mode=0o700)
        (game / "saves" / "slot1.sav").write_bytes(b"precious")
        os.setxattr(game / "saves", "user.tolvane-fault", b"kept")
        os.chmod(game, 0o750)
        folders.update({game: 0o750, game / "saves": 0o700})
    folders[shelf / ".ssh"] = 0o700
    os.setxattr(shelf / ".ssh", "user.tolvane-fault", b"kept")

    for slug in ("plain", "linked"):
        host = box.install(slug)
        expect(host.phases(slug)[-1] == "done", f"update of {slug}: {host.last_progress(slug)}")
        expect((box.game_dir(slug) / "docs" / "readme.txt").read_bytes() == new["docs/readme.txt"], f"{slug}: not 2.0.0")
    changed = [f"{folder} {stat.S_IMODE(os.stat(folder).st_mode):o}" for folder, mode in folders.items()
               if stat.S_IMODE(os.stat(folder).st_mode) != mode]
    expect(not changed, f"folder modes changed: {changed}")
    for folder in (box.game_dir("plain") / "saves", shelf / "saves", shelf / ".ssh"):
        expect(os.getxattr(folder, "user.tolvane-fault") == b"kept", f"{folder} lost its attribute")
    expect((shelf / ".ssh" / "id_ed25519").read_bytes() == b"secret", "the key changed")
    expect(stat.S_IMODE(os.stat(shelf / ".ssh" / "id_ed25519").st_mode) == 0o600, "the key's mode changed")


@case
def kill_at_each_rename_of_a_many_file_first_install(box):
    """The same for a game of many small files, whose files are flushed with their file system
    at once: no game or the whole game, and its file list verifies."""
    box.add_zip_game("the-game", many_file_game("2.0.0"), 502, "2.0.0")
    return kill_at_each_rename(box, first_install=True, game=many_file_game)


def kill_while_the_old_build_is_removed_case(install_folder_changed):
    def run(box):
        box.add_zip_game("the-game", many_file_game("1.0.0"), 501, "1.0.0")
        box.install("the-game")
        if install_folder_changed:
            host = box.run([("settings_set", {"patch": {"install_dir": str(box.dir / "new-games")}})])
            expect("ok" in host.answers()[0], f"settings_set: {host.answers()}")
        box.add_zip_game("the-game", many_file_game("2.0.0"), 502, "2.0.0")
        # The removal's threads unlink a folder's files in batches of hundreds; none before does so many.
        host = box.install("the-game", expect_code=None, wrapper=[
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=unlinkat:signal=KILL:when=100"])
        expect(host.code == KILLED, f"the host was not stopped in the removal (exit {host.code})")
        expect(host.events("game://installed"), "the host was stopped before the update was reported")
        left = box.root / ".staging"
        expect(left.exists() and any(left.iterdir()), "nothing of the old build was left to remove")
        box.expect_installed_whole("the-game", 502)
        expect(not left.exists(), "the next start left the old build behind")

    run.__name__ = "kill_while_the_old_build_is_removed" + ("_after_the_install_folder_changed"
                                                            if install_folder_changed else "")
    run.__doc__ = ("kill -9 after an update of a game of many files was reported, while its old build is removed"
                   + (", the install folder changed since the game went in" if install_folder_changed else "")
                   + ": the new game is whole and registered, and the next start removes the rest.")
    return run


for _changed in (False, True):
    case(kill_while_the_old_build_is_removed_case(_changed))


def set_install_dir(box, folder):
    host = box.run([("settings_set", {"patch": {"install_dir": str(folder)}})])
    expect("ok" in host.answers()[0], f"settings_set {folder}: {host.answers()}")


@case
def sweeps_keep_the_users_folders_named_like_work_folders(box):
    """The install folder is the user's home, whose .trash and .staging hold the user's folders
    named like the launcher's work folders: an install, an update and a start after the install
    folder moved on keep them all, while the old build the update left there goes."""
    home = box.home / "home"
    users = {home / ".trash" / "photos-2023" / "img.jpg": b"photo",
             home / ".staging" / "notes-1" / "todo.txt": b"todo",
             home / ".trash" / "the-game-1" / "draft.txt": b"draft"}
    for path, data in users.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    set_install_dir(box, home)
    box.add_zip_game("the-game", the_game("1.0.0"), 501, "1.0.0")
    expect(box.install("the-game").phases("the-game")[-1] == "done", "the first install failed")
    box.add_zip_game("the-game", the_game("2.0.0"), 502, "2.0.0")
    expect(box.install("the-game").phases("the-game")[-1] == "done", "the update failed")
    expect(sorted(p.name for p in (home / ".staging").iterdir()) == ["notes-1"],
           f".staging holds {sorted(p.name for p in (home / '.staging').iterdir())}")
    set_install_dir(box, box.dir / "elsewhere")
    box.run([("bootstrap", {})])
    for path, data in users.items():
        expect(path.read_bytes() == data, f"{path.relative_to(home)} is gone")
    report, error = box.verify("the-game")
    expect(error is None and report.get("ok") is True, f"verify_game: {report or error}")


RENAMEAT2 = 316  # x86-64


def thread_held_in(process, call):
    """Whether a thread of the process's children is held by strace on entering the system call."""
    for task in Path(f"/proc/{process.pid}/task").glob("*"):
        try:
            children = (task / "children").read_text().split()
        except OSError:
            continue
        for child in children:
            for thread in Path(f"/proc/{child}/task").glob("*"):
                try:
                    state = (thread / "stat").read_text().rsplit(")", 1)[1].split()[0]
                    number = (thread / "syscall").read_text().split()[0]
                except (OSError, IndexError):
                    continue
                if state == "t" and number == str(call):
                    return True
    return False


@case
def a_second_process_starting_keeps_an_update_about_to_swap_in(box):
    """A second host starts (its sweep runs) while the first is held by strace on the rename
    that swaps an update in: the staged update stays, and once the first goes on it ends with
    2.0.0 whole and verified."""
    update_scenario(box)
    staging = box.root / ".staging" / "the-game-502"
    # Held on entering the exchange; ending strace lets it go on.
    first = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(staging), "-e",
                              f"inject=renameat2:delay_enter={HANG_GUARD}s:when=1"]
                             + box.host_command([("install_game", {"slug": "the-game"})]),
                             env=box.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        deadline_wait(lambda: thread_held_in(first, RENAMEAT2), HOST_TIME_LIMIT, "the first host to reach the swap")
        expect((staging / ".tolvane.json").is_file(), "the first host was held before its build was staged")
        second = box.run([("bootstrap", {})])
        expect(second.answers() and "ok" in second.answers()[0], f"the second host: {second.answers()}")
        expect((staging / ".tolvane.json").is_file(), "the second host removed the staged update")
        expect(thread_held_in(first, RENAMEAT2), "the first host went on before the second ended")
    finally:
        first.kill()
        out, _ = first.communicate(timeout=HOST_TIME_LIMIT + 30)
    host = Host(0, out, "")
    expect(host.phases("the-game")[-1] == "done", f"the first host: {host.last_progress('the-game')}")
    expect(expect_old_or_new_whole(box) == "2.0.0", "2.0.0 was not installed")


@case
def game_folders_known_by_identity(box):
    """Games installed in {root}/fern, the install folder set back to {root}: a game whose slug
    is fern is refused rather than take over their folder, and so is a game folder that links to
    the install folder; an install folder inside a game's folder through a bind mount, or inside
    one whose record is unreadable at start, is refused. Nothing moves, and the games verify."""
    fern_root = box.root / "fern"
    set_install_dir(box, fern_root)
    add_tar_game(box, "moss", {"bin/game": b"#!/bin/sh\necho moss\n"}, 710, "1.0.0")
    expect(box.install("moss").phases("moss")[-1] == "done", "moss did not install")
    moss = fern_root / "moss"
    set_install_dir(box, "")
    add_tar_game(box, "fern", {"bin/game": b"#!/bin/sh\necho fern\n"}, 720, "1.0.0")
    add_tar_game(box, "ivy", {"bin/game": b"#!/bin/sh\necho ivy\n"}, 730, "1.0.0")
    box.game_dir("ivy").symlink_to(box.root)
    for slug, relation in (("fern", "holds the folder of the installed game Moss"), ("ivy", "is the install folder")):
        last = box.install(slug).last_progress(slug)
        wanted = f"Can't install into {box.game_dir(slug)}: it {relation}"
        expect(last["phase"] == "error" and last["error"] == wanted, f"{slug}: {last}")
        expect(slug not in box.installs(), f"{slug} was registered")
    held = sorted(p.name for p in fern_root.iterdir())
    expect(held == ["moss"], f"{fern_root} holds {held}")
    expect(os.readlink(box.game_dir("ivy")) == str(box.root), "the link to the install folder changed")
    report, error = box.verify("moss")
    expect(error is None and report.get("ok") is True, f"verify_game moss: {report or error}")

    inside = "Can't use that folder: it is within the folder of the installed game "
    refusals = [(moss / "more-games", inside + "Moss")]
    bound = box.dir / "bound"
    skipped = None if os.geteuid() == 0 else cannot_run(box, "a bind mount needs root")
    if not skipped:
        bound.mkdir()
        subprocess.run(["mount", "--bind", str(moss), str(bound)], check=True)
        refusals.append((bound / "more-games", inside + "Moss"))
    try:
        for folder, wanted in refusals:
            answer = box.run([("settings_set", {"patch": {"install_dir": str(folder)}})]).answers()[0]
            expect(answer.get("err", {}).get("message") == wanted, f"{folder}: {answer}")
            expect(not folder.exists(), f"{folder} was made")
        # A record unreadable at start still protects its game's folder.
        (moss / ".tolvane.json").write_text("{broken")
        answer = box.run([("settings_set", {"patch": {"install_dir": str(moss / "more-games")}})]).answers()[0]
        expect(answer.get("err", {}).get("message") == inside + "moss", f"unreadable record: {answer}")
        last = box.install("fern").last_progress("fern")
        wanted = f"Can't install into {box.game_dir('fern')}: it holds the folder of the installed game moss"
        expect(last["phase"] == "error" and last["error"] == wanted, f"fern with moss unreadable: {last}")
        expect(moss.joinpath("bin", "game").is_file(), "moss lost its files")
    finally:
        if bound.is_dir():
            subprocess.run(["umount", str(bound)], check=False)
    return skipped


@case
def single_file_build_read_once(box):
    """A single-file build is read once on its way in, as it is copied from the store (hashed
    as it is written): neither the partial nor the placed file is read back to list it."""
    (box.fixtures / "builds" / "solo.bin").write_bytes(pattern_bytes(3 * 1024 * 1024, "solo"))
    box.add_game("solo", "solo.bin", "exe", 801)
    paths = [box.partial_of("solo", 801), box.root / ".staging" / "solo-801" / "solo.bin",
             box.game_dir("solo") / "solo.bin"]
    trace = box.dir / "reads.trace"
    wrapper = ["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=read,readv,pread64,preadv,preadv2"]
    for path in paths:
        wrapper += ["-P", str(path)]
    host = box.install("solo", wrapper=wrapper)
    expect(host.phases("solo")[-1] == "done", f"phases {host.phases('solo')}")
    reads = [line for line in trace.read_text().splitlines() if re.search(r"= [1-9][0-9]*$", line)]
    expect(not reads, f"{len(reads)} reads of the build's file, the first: {reads[:1]}")
    box.expect_installed_whole("solo", 801)


@case
def every_file_flushed_before_placement(box):
    """A power loss, unlike a kill, drops what the page cache held: every file of the build and
    every folder that names one is flushed before the staging folder becomes the game folder;
    a build of many small files by one flush of its file system after the last is written."""
    for slug, files, build_id in (("the-game", the_game("2.0.0"), 503), ("many-game", many_file_game("2.0.0"), 504)):
        box.add_zip_game(slug, files, build_id, "2.0.0")
        trace = box.dir / f"{slug}-flushes.trace"
        host = box.install(slug, wrapper=["strace", "-f", "-qq", "-y", "-o", str(trace), "-e",
                                          "trace=fsync,fdatasync,syncfs,openat," + ",".join(RENAMES)])
        expect(host.phases(slug)[-1] == "done", f"phases {host.phases(slug)}")
        staging = str(box.root / ".staging" / f"{slug}-{build_id}")
        flushed, unfinished, whole_file_system = set(), {}, False
        for line in trace.read_text().splitlines():
            if "rename(" in line and f'"{staging}"' in line:
                break
            thread = line.split(None, 1)[0]
            # A file of the build created after the file system was flushed is not covered by it.
            created = re.search(r'openat\(\d+<([^>]*)>, "([^"]*)", [^)]*O_CREAT', line)
            if created and os.path.relpath(os.path.join(created.group(1), created.group(2)), staging) in files:
                whole_file_system = False
            if re.search(r"syncfs\(\d+<" + re.escape(staging) + r">\)\s+= 0$", line):
                whole_file_system = True
            # Flushes run many at once, so strace splits a call into its start and its end.
            started = re.search(r"f(?:data)?sync\(\d+<([^>]*)>", line)
            if started and line.endswith("<unfinished ...>"):
                unfinished[thread] = started.group(1)
            elif started and re.search(r"\)\s+= 0$", line):
                flushed.add(started.group(1))
            elif "sync resumed>" in line and re.search(r"\)\s+= 0$", line) and thread in unfinished:
                flushed.add(unfinished.pop(thread))
        folders = {str(Path(name).parent) for name in files} | {"."}
        wanted = {os.path.normpath(os.path.join(staging, name)) for name in list(files) + list(folders)}
        missing = [] if whole_file_system else sorted(wanted - flushed)
        expect(not missing, f"{slug}: {len(missing)} of {len(wanted)} not flushed before placement, the first: {missing[:3]}")
        expect(whole_file_system == (len(files) >= 512), f"{slug}: {len(files)} files flushed "
                                                          f"{'with the file system' if whole_file_system else 'one by one'}")
        box.expect_installed_whole(slug, build_id)


@case
def kill_during_extraction(box):
    """kill -9 while the build is unpacked: nothing registered, and the next try installs the
    game whole from the partial and leaves no staging behind."""
    big_game(box)
    staged = box.root / ".staging" / "big-game-700" / "data" / "big.pak"
    host = box.install("big-game", expect_code=None, wrapper=[
        "strace", "-f", "-qq", "-o", "/dev/null", "-P", str(staged), "-e", "inject=write:signal=KILL:when=3"])
    expect(host.code == KILLED, f"the host was not stopped in the extraction (exit {host.code})")
    expect("big-game" not in box.installs(), "registered before it was unpacked")
    expect(not box.game_dir("big-game").exists(), "a game folder before the build was unpacked")
    requests = len(box.store.file_requests("big-game"))
    host = box.install("big-game")
    expect(host.phases("big-game")[-1] == "done", f"phases {host.phases('big-game')}")
    expect(len(box.store.file_requests("big-game")) == requests, "the whole partial was fetched again")
    box.expect_installed_whole("big-game", 700)
    expect(not (box.root / ".staging").exists(), "the staging folder of the killed run was left")


@case
def garbage_installs_index_at_start(box):
    """installs.json broken on disk: the next start rewrites it, and the installed game is
    found again from its folder."""
    box.add_zip_game("the-game", the_game("1.0.0"), 501, "1.0.0")
    box.install("the-game")
    (box.local_dir / "installs.json").write_bytes(b'{"the-game": "/nowhere"')
    report, error = box.verify("the-game")
    expect(error is None and report.get("ok") is True, f"verify_game: {report or error}")
    expect(box.installs() == {"the-game": str(box.game_dir("the-game"))}, f"installs.json: {box.installs()}")


@case
def io_error_while_rehashing_the_partial(box):
    """EIO while the partial is hashed again on resume: nothing is reported as success unless
    the game is whole; the next try works."""
    build = big_game(box)
    data = (box.fixtures / "builds" / build["filename"]).read_bytes()
    part = box.seed_partial("big-game", build, data[: 3 * 1024 * 1024])
    host = box.install("big-game", wrapper=["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(part),
                                            "-e", "inject=read:error=EIO:when=2"])
    # The rest is asked for at once; only what was hashed before the error counts, and the bytes
    # after it are fetched again. (strace counts per thread, so a later read of the extraction
    # may fail too: then a clear error is due.)
    requests = box.store.file_requests("big-game")
    expect(requests[0]["range"] == f"bytes={3 * 1024 * 1024}-", f"resumed with {requests[0]['range']!r}")
    last = requests[-1]
    expect(last["range"] == f"bytes={1024 * 1024}-", f"resumed with {last['range']!r} after the read error")
    return expect_clear_error_or_whole(box, host, lambda: box.install("big-game"))


def prlimit_file_size(limit):
    return ["prlimit", f"--fsize={limit}", "--"]


@case
def disk_full_during_download(box):
    """Writes fail with EFBIG part way through the download: a clear error, nothing registered,
    the partial kept for a resume, and the next try, with room again, completes it."""
    build = big_game(box)
    host = box.install("big-game", wrapper=prlimit_file_size(2 * 1024 * 1024), ignore_file_size_signal=True)
    last = host.last_progress("big-game")
    expect(last and last["phase"] == "error" and last["error"], f"last report {last}")
    expect(not host.events("game://installed"), "reported as installed")
    box.expect_not_installed("big-game")
    part_bytes = box.partial_of("big-game", 700).stat().st_size
    expect(0 < part_bytes <= 2 * 1024 * 1024, f"partial of {part_bytes} bytes")
    host = box.install("big-game")
    expect(host.phases("big-game")[-1] == "done", f"phases {host.phases('big-game')}")
    expect_resumed(box, "big-game", part_bytes, build["size"])
    box.expect_installed_whole("big-game", 700)


@case
def disk_full_during_extraction(box):
    """The archive is small but unpacks to more than the disk takes: a clear error, no game
    registered, no staging left, and the next try installs from the partial without a request."""
    zeros = bytes(4 * 1024 * 1024)
    write_zip(box.fixtures / "builds" / "roomy.zip", {"bin/game": b"#!/bin/sh\n", "data/zeros.pak": zeros},
              stored=False)
    box.add_game("roomy", "roomy.zip", "zip", 710, exec_hint="bin/game")
    host = box.install("roomy", wrapper=prlimit_file_size(1024 * 1024), ignore_file_size_signal=True)
    last = host.last_progress("roomy")
    expect(last and last["phase"] == "error" and last["error"], f"last report {last}")
    box.expect_not_installed("roomy")
    expect(box.downloads() == ["roomy-710.part", "roomy-710.part.json"], f"downloads: {box.downloads()}")
    requests = len(box.store.file_requests("roomy"))
    host = box.install("roomy")
    expect(host.phases("roomy")[-1] == "done", f"phases {host.phases('roomy')}")
    expect(len(box.store.file_requests("roomy")) == requests, "the whole partial was fetched again")
    box.expect_installed_whole("roomy", 710)
    expect((box.game_dir("roomy") / "data" / "zeros.pak").read_bytes() == zeros, "the unpacked file differs")


# Errors of a network share or of the system met while the archive is opened, read or unpacked:
# (kind, call, error, which calls of the thread fail). The first read opens the archive; the tar
# is read on a thread of its own, while the zip reader's thread has read other files before, so
# there every call fails.
SYSTEM_ERRORS_IN_EXTRACTION = [("tar.gz", "read", "ENOTCONN", "1"), ("tar.gz", "read", "ESTALE", "2"),
                               ("tar.gz", "read", "ENOMEM", "3"), ("tar.gz", "write", "ETIMEDOUT", "1"),
                               ("zip", "read", "EREMOTEIO", "1+"), ("zip", "write", "EBUSY", "1+")]


@case
def system_errors_during_extraction_keep_the_download(box):
    """An error that is not the archive's own (strace-injected into a read of the archive or a
    write of an unpacked file): a clear "Couldn't extract the game" error naming it, nothing
    installed, the download and its marker kept, and the next try installs from them without a
    request. (Archives whose own bytes are bad lose their download: the *_with_matching_digest
    cases.)"""
    files = {"bin/game": b"#!/bin/sh\n", "data/big.pak": pattern_bytes(3 * 1024 * 1024, "system errors")}
    for row, (kind, call, error, when) in enumerate(SYSTEM_ERRORS_IN_EXTRACTION):
        slug, build_id, label = f"shared-{row}", 760 + row, f"{kind} {call} {error}"
        if kind == "zip":
            box.add_zip_game(slug, files, build_id)
        else:
            add_tar_game(box, slug, files, build_id, "1.0.0")
        part = box.partial_of(slug, build_id)
        target = part if call == "read" else box.root / ".staging" / f"{slug}-{build_id}" / "data" / "big.pak"
        host = box.install(slug, wrapper=["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(target),
                                          "-e", f"inject={call}:error={error}:when={when}"])
        last = host.last_progress(slug)
        expect(last["phase"] == "error" and last["error"].startswith("Couldn't extract the game: ") and
               os.strerror(getattr(errno, error)) in last["error"], f"{label}: {last}")
        box.expect_not_installed(slug)
        expect(box.downloads() == [part.name, part.name + ".json"], f"{label}: downloads {box.downloads()}")
        requests = len(box.store.file_requests(slug))
        host = box.install(slug)
        expect(host.phases(slug)[-1] == "done", f"{label}: retry {host.last_progress(slug)}")
        expect(len(box.store.file_requests(slug)) == requests, f"{label}: the build was fetched again")
        box.expect_installed_whole(slug, build_id)


# Where a single-file build takes its mode: the open of the placed file, its chmod and its flush.
SINGLE_FILE_MODE_CUTS = ["openat:error=ENOSPC:when=1", "fchmod:error=EIO:when=1", "fsync:error=EIO:when=1"]


@case
def single_file_build_cut_as_it_takes_its_mode_never_verifies_without_it(box):
    """A single-file build meets ENOSPC or EIO on its placed file in staging, as its exec mode is
    set and flushed: the install fails clearly, never placing a file that verifies but does not
    start; the next install places it and Play starts it."""
    script = b"#!/bin/sh\nexit 0\n"
    for row, rule in enumerate(SINGLE_FILE_MODE_CUTS):
        slug, build_id = f"solo-{row}", 770 + row
        (box.fixtures / "builds" / f"{slug}.sh").write_bytes(script)
        box.add_game(slug, f"{slug}.sh", "exe", build_id)
        placed = box.root / ".staging" / f"{slug}-{build_id}" / f"{slug}.sh"
        host = box.install(slug, wrapper=strace_wrapper(rule, placed))
        last = host.last_progress(slug)
        expect(last["phase"] == "error" and last["error"], f"{rule}: {last}")
        box.expect_not_installed(slug)
        host = box.install(slug)
        expect(host.phases(slug)[-1] == "done", f"{rule}: the next install: {host.last_progress(slug)}")
        box.expect_installed_whole(slug, build_id)
        mode = (box.game_dir(slug) / f"{slug}.sh").stat().st_mode
        expect(mode & 0o111, f"{rule}: installed with mode {oct(mode & 0o777)}")
        play = box.run([("play_game", {"slug": slug})]).answers()
        expect(play and "ok" in play[0], f"{rule}: play_game {play}")


def server_fault_case(mode, resume, must_fail, extra=None):
    """One misbehaving answer for the build; `resume` seeds a partial so a Range goes out."""

    def run(box):
        build = big_game(box)
        data = (box.fixtures / "builds" / build["filename"]).read_bytes()
        if resume:
            box.seed_partial("big-game", build, data[: 1024 * 1024])
        box.store.fault("/files/builds/big-game", mode, **(extra or {}))
        host = box.install("big-game")

        def retry():
            box.store.fault("/files/builds/big-game", "none")
            return box.install("big-game")

        outcome = expect_clear_error_or_whole(box, host, retry)
        expect(outcome.startswith("error") or not must_fail, f"{mode} ended in {outcome}")
        return outcome

    run.__name__ = f"server_{mode}"
    run.__doc__ = f"The server answers the build with {mode}: a clear error or a whole game, never a broken one."
    return run


for _mode, _resume, _must_fail in (("ignore_range", True, False), ("wrong_content_range", True, False),
                                   ("short_body", False, True), ("long_body", False, False),
                                   ("range_416", True, False)):
    case(server_fault_case(_mode, _resume, _must_fail))


@case
def server_stall_body(box):
    """The body stalls half way: nothing is reported while it stalls; when the server gives up
    the connection the download fails clearly, and the next try resumes and completes."""
    build = big_game(box)
    box.store.fault("/files/builds/big-game", "stall_body")
    process = box.start([("install_game", {"slug": "big-game"})], keep_output=True)
    part = box.partial_of("big-game", 700)
    # The writer holds back its last piece of up to 1 MiB; more than that on disk is the stall.
    deadline_wait(lambda: part.exists() and part.stat().st_size >= build["size"] // 2 - 1024 * 1024, HANG_GUARD,
                  "half the body on disk")
    expect(process.poll() is None, "the host ended during the stall")
    box.store.fault("/files/builds/big-game", "none")
    out, _ = process.communicate(timeout=HOST_TIME_LIMIT + 30)
    return expect_clear_error_or_whole(box, Host(process.returncode, out, ""), lambda: box.install("big-game"))


# How a kept download met the change of the install folder, and where the new folder lies.
KEPT_DOWNLOAD_ROWS = [("left by an earlier run", "same disk"), ("left by an earlier run", "another disk"),
                      ("paused in the run", "another disk")]


@case
def kept_download_follows_a_changed_install_folder(box):
    """A download left on disk by an earlier run, or paused in this one, when the install folder
    changes: its partial file and marker follow the game into the new folder (by a rename, or by a
    copy onto a tmpfs), the next install resumes it with a Range request, and nothing is left in
    the old folder's .downloads."""
    shm = Path(tempfile.mkdtemp(prefix="tolvane-fault-", dir="/dev/shm"))
    old_root = box.root
    try:
        for row, (how, where) in enumerate(KEPT_DOWNLOAD_ROWS):
            slug, label = f"kept-{row}", f"{how}, {where}"
            build = big_game(box, slug, 780 + row)
            data = (box.fixtures / "builds" / build["filename"]).read_bytes()
            here = shm if shm in old_root.parents else box.dir
            there = box.dir if here == shm else shm
            new_root = (here if where == "same disk" else there) / f"games-{row}"
            part = box.seed_partial(slug, build, data[: 1024 * 1024], root=old_root)
            new_part = new_root / ".downloads" / part.name
            change = ("settings_set", {"patch": {"install_dir": str(new_root)}})
            if how == "paused in the run":
                # Queued behind another game's download, so it is paused and moved while it waits,
                # while the other one's partial file, being written, stays where it is.
                big_game(box, "blocker", 790)
                box.store.throttle(2 * 1024 * 1024)
                host = box.run([("install_game", {"slug": "blocker"}), ("install_game", {"slug": slug}),
                                ("dl_pause", {"slug": slug}), change, ("install_game", {"slug": slug})])
                box.store.throttle(0)
                expect(host.phases(slug)[:3] == ["queued", "paused", "queued"], f"{label}: {host.phases(slug)}")
                expect(host.phases("blocker")[-1] == "done", f"{label}: blocker {host.last_progress('blocker')}")
                def range_start(request):
                    return int(re.fullmatch(r"bytes=(\d+)-", request["range"] or "bytes=0-").group(1))

                # The store logs a request once its answer is sent, which may be after the host ended.
                deadline_wait(lambda: any(range_start(r) + r["sent"] == build["size"]
                                          for r in box.store.file_requests(slug)), HANG_GUARD,
                              "the last request in the log")
                last = box.store.file_requests(slug)[-1]
                expect(range_start(last) >= 1024 * 1024 and last["status"] == 206, f"{label}: not resumed: {last}")
            else:
                host = box.run([change])
                expect("ok" in host.answers()[0], f"{label}: settings_set: {host.answers()}")
                expect(new_part.read_bytes() == data[: 1024 * 1024], f"{label}: the partial did not follow")
                host = box.install(slug)
                expect_resumed(box, slug, 1024 * 1024, build["size"])
            expect(host.phases(slug)[-1] == "done", f"{label}: {host.last_progress(slug)}")
            expect((os.stat(new_root).st_dev == os.stat(old_root).st_dev) == (where == "same disk"),
                   f"{label}: the folders lie on the wrong disks")
            expect(box.installs().get(slug) == str(new_root / slug), f"{label}: installs.json {box.installs()}")
            report, error = box.verify(slug)
            expect(error is None and report.get("ok") is True, f"{label}: verify_game {report or error}")
            for root in (old_root, new_root):
                left = sorted(p.name for p in (root / ".downloads").iterdir()) if (root / ".downloads").exists() else []
                expect(not left, f"{label}: left in {root}/.downloads: {left}")
            old_root = new_root
    finally:
        shutil.rmtree(shm, ignore_errors=True)


@case
def partial_download_that_is_a_link(box):
    """The partial download, or its marker, is a link to a file of the user's, or a second name
    (a hard link) of one: the link or the name goes, never the file, and the build is fetched
    from its start, whether the server answers the Range or sends the whole file again; the game
    installs whole."""
    build = big_game(box)
    data = (box.fixtures / "builds" / build["filename"]).read_bytes()
    rows = [(linked, mode, how) for how in ("symbolic", "hard")
            for linked, mode in (("part", "none"), ("part", "ignore_range"), ("marker", "none"))]
    for row, (linked, mode, how) in enumerate(rows):
        victim = box.dir / f"victim-{row}.txt"
        notes = b"the user's own notes\n" * 5000
        victim.write_bytes(notes)
        part = box.seed_partial("big-game", build, data[: 1024 * 1024])
        link = part if linked == "part" else part.with_name(part.name + ".json")
        if how == "hard":
            # A marker by another name keeps the text it must hold, so only its link count tells.
            if linked == "marker":
                victim.write_bytes(link.read_bytes())
                notes = victim.read_bytes()
            link.unlink()
            os.link(victim, link)
        else:
            link.unlink()
            link.symlink_to(victim)
        box.store.fault("/files/builds/big-game", mode)
        host = box.install("big-game", force=row > 0)
        label = f"{linked} {how}-linked, server {mode}"
        expect(victim.read_bytes() == notes, f"{label}: the user's file changed")
        expect(victim.stat().st_nlink == 1, f"{label}: the second name is left")
        expect(host.phases("big-game")[-1] == "done", f"{label}: {host.last_progress('big-game')}")
        request = box.store.file_requests("big-game")[-1]
        expect(request["range"] is None and request["sent"] == build["size"], f"{label}: fetched with {request}")
        box.expect_installed_whole("big-game", 700)
        expect(box.downloads() == [], f"{label}: downloads {box.downloads()}")


def entry_longer_than_declared(path, files):
    """A zip whose first entry declares 1,000 bytes, in both of its headers, while its data (and
    checksum) hold the whole file."""
    write_zip(path, dict(sorted(files.items(), key=lambda item: -len(item[1]))))
    data = bytearray(path.read_bytes())
    struct.pack_into("<I", data, data.find(b"PK\x03\x04") + 22, 1000)
    struct.pack_into("<I", data, data.find(b"PK\x01\x02") + 24, 1000)
    path.write_bytes(bytes(data))


def tar_of_links_only(path, links):
    """A tar.gz made by GNU tar of a folder holding only symbolic links (and their folders)."""
    source = path.parent / "links-source"
    for name, target in links.items():
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        (source / name).symlink_to(target)
    try:
        subprocess.run(["tar", "-czf", str(path), "-C", str(source), "."], check=True, capture_output=True)
    finally:
        shutil.rmtree(source)


# The message an archive of these damages must fail with, where it is known.
DAMAGE_MESSAGES = {"only_links_inside": "Couldn't extract the game: the archive holds no files",
                   "only_a_link_out": "Couldn't extract the game: the archive holds no files"}


def archive_damage_case(kind, damage):
    """An archive broken after it was built, or holding no file, whose digest and size in the
    store match it: the install fails and, as the same bytes could only fail again, the
    download goes too."""

    def run(box):
        files = the_game("1.0.0")
        name = f"damaged.{'zip' if kind == 'zip' else 'tar.gz'}"
        path = box.fixtures / "builds" / name
        if damage == "longer_entry":
            entry_longer_than_declared(path, files)
        elif damage == "only_an_empty_name":
            with tarfile.open(path, "w:gz") as archive:
                tar_entry(archive, "", b"nameless")
        elif damage == "not_a_tar":
            # Sound gzip around bytes that are no tar: the tar reader's own format error.
            path.write_bytes(gzip.compress(pattern_bytes(64 * 1024, "not a tar")))
        elif damage == "only_links_inside":
            tar_of_links_only(path, {"bin/game": "../lib/game", "lib/run": "game", "data": "lib"})
        elif damage == "only_a_link_out":
            tar_of_links_only(path, {"bin/game": "/bin/sh"})
        elif kind == "zip":
            write_zip(path, files)
        else:
            with tarfile.open(path, "w:gz") as archive:
                for member, data in files.items():
                    tar_entry(archive, member, data)
        data = bytearray(path.read_bytes())
        exec_hint = "bin/game" if damage in DAMAGE_MESSAGES else None
        if damage == "truncated":
            data = data[: len(data) // 2]
        elif damage == "corrupt":
            middle = len(data) // 2
            data[middle: middle + 64] = bytes(b ^ 0x5A for b in data[middle: middle + 64])
        path.write_bytes(bytes(data))
        box.add_game("damaged", name, "zip" if kind == "zip" else "tar.gz", 720, exec_hint=exec_hint)
        host = box.install("damaged")
        last = host.last_progress("damaged")
        expect(last["phase"] == "error" and last["error"], f"a {damage} {kind} ended as {last}")
        wanted = DAMAGE_MESSAGES.get(damage)
        expect(wanted is None or last["error"] == wanted, f"a {damage} {kind} failed with {last['error']!r}")
        expect(not host.events("game://installed"), "reported as installed")
        box.expect_not_installed("damaged")
        expect(box.downloads() == [], f"the bad download was kept: {box.downloads()}")
        return last["error"][:60]

    run.__name__ = f"{damage}_{kind.replace('.', '_')}_with_matching_digest"
    run.__doc__ = f"A {damage} {kind} whose digest matches: a clear error, nothing installed or kept."
    return run


for _kind, _damage in (("zip", "truncated"), ("zip", "corrupt"), ("tar.gz", "truncated"), ("tar.gz", "corrupt"),
                       ("zip", "longer_entry"), ("tar.gz", "only_an_empty_name"), ("tar.gz", "not_a_tar"),
                       ("tar.gz", "only_links_inside"), ("tar.gz", "only_a_link_out")):
    case(archive_damage_case(_kind, _damage))


def hostile_case(name, kind, build_archive, exec_wanted=None):
    """`build_archive(path, outside)` writes the archive; `outside` is a folder beside the
    install root that nothing may reach. With `exec_wanted`, the archive's links may name
    anything, and the executable found must be that one: the search keeps inside."""

    def run(box):
        outside = box.dir / "outside"
        outside.mkdir()
        box.root.mkdir(parents=True)
        path = box.fixtures / "builds" / f"hostile.{kind}"
        build_archive(path, outside)
        box.add_game("hostile", path.name, kind, 730)
        game = box.game_dir("hostile")
        # Everything but the game folder and the launcher's own folders stays as it was.
        unchanged = [game, box.root / ".downloads", box.root / ".staging", box.dir / "requests.log",
                     box.home / "cache", box.local_dir, box.home / "config", box.home / "run"]
        before = tree(box.dir, skip=unchanged)
        outside_before = tree(box.suite.outside, skip=[])
        host = box.install("hostile")
        after = tree(box.dir, skip=unchanged)
        expect(before == after, f"written outside the game folder: {sorted(after ^ before)[:5]}")
        expect(not any(outside.iterdir()), "something reached the outside folder")
        expect(tree(box.suite.outside, skip=[]) == outside_before, "something reached the folder a link named")
        for escaped in ABSOLUTE_TARGETS:
            expect(not Path(escaped).exists(), f"{escaped} was written")
        last = host.last_progress("hostile")
        if last["phase"] == "error":
            expect(last["error"], "an error without a message")
            box.expect_not_installed("hostile")
            return "refused: " + last["error"][:70]
        expect(last["phase"] == "done", f"phases {host.phases('hostile')}")
        for entry in game.rglob("*"):
            mode = entry.lstat().st_mode
            expect(stat.S_ISREG(mode) or stat.S_ISDIR(mode) or stat.S_ISLNK(mode), f"{entry} is a special file")
            expect(not mode & (stat.S_ISUID | stat.S_ISGID), f"{entry} has a set-id bit")
            if stat.S_ISLNK(mode) and exec_wanted is None:
                target = (entry.parent / os.readlink(entry)).resolve()
                expect(str(target).startswith(str(game.resolve()) + "/"), f"{entry} points out to {target}")
        box.expect_installed_whole("hostile", 730)
        if exec_wanted is not None:
            found = box.record("hostile")["exec"]
            expect(found == exec_wanted, f"exec {found!r}, not {exec_wanted!r}")
        return "installed safely"

    run.__name__ = f"hostile_{name}"
    run.__doc__ = f"A hostile archive ({name}) through the whole install road: nothing outside the game folder."
    return run


ABSOLUTE_TARGETS = ["/tmp/tolvane-fault-absolute.txt", "/tmp/tolvane-fault-through-link/escaped.txt"]


def tree(folder, skip):
    skip = [str(s) for s in skip]
    found = set()
    for base, folders, files in os.walk(folder):
        if any(base == s or base.startswith(s + "/") for s in skip):
            folders[:] = []
            continue
        for name in folders + files:
            full = os.path.join(base, name)
            if full not in skip:
                found.add(full)
    return found


# Beside the installer tests' corpus (tests/installer/hostile_archives.py, every archive of which
# goes through the install road too), a few that it lacks.


def zip_link_then_file(path, outside):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("bin/game", b"#!/bin/sh\n")
        link = zipfile.ZipInfo("data")
        link.create_system = 3
        link.external_attr = (stat.S_IFLNK | 0o777) << 16
        archive.writestr(link, str(outside))
        archive.writestr("data/escaped.txt", b"through the link")
        archive.writestr(ABSOLUTE_TARGETS[0], b"absolute")


def tar_links_out(path, outside):
    with tarfile.open(path, "w:gz") as archive:
        tar_entry(archive, "bin/game", b"#!/bin/sh\n", mode=0o755)
        tar_entry(archive, "data", kind=tarfile.SYMTYPE, link=str(outside))
        tar_entry(archive, "data/escaped.txt", b"through the link")
        tar_entry(archive, "hard", kind=tarfile.LNKTYPE, link=str(outside / "hard-target"))
        tar_entry(archive, "tmp-link", kind=tarfile.SYMTYPE, link="/tmp/tolvane-fault-through-link")
        tar_entry(archive, "tmp-link/escaped.txt", b"x")
        tar_entry(archive, ABSOLUTE_TARGETS[0], b"absolute")


def tar_huge_declared_size(path, outside):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as archive:
        tar_entry(archive, "bin/game", b"#!/bin/sh\n", mode=0o755)
        tar_entry(archive, "data/bomb.bin", bytes(4096))
    data = bytearray(raw.getvalue())
    at = data.find(b"data/bomb.bin")
    # 64 GiB in the header's size field, far more than the data that follows.
    data[at + 124: at + 136] = b"%011o\0" % (64 << 30)
    data[at + 148: at + 156] = b" " * 8
    data[at + 148: at + 156] = b"%06o\0 " % sum(data[at: at + 512])
    path.write_bytes(gzip.compress(bytes(data)))


def tar_duplicates(path, outside):
    with tarfile.open(path, "w:gz") as archive:
        tar_entry(archive, "bin/game", b"#!/bin/sh\n", mode=0o755)
        tar_entry(archive, "data/same.txt", b"first")
        tar_entry(archive, "data/same.txt", b"second")
        tar_entry(archive, "data/same.txt", kind=tarfile.DIRTYPE, mode=0o755)
        tar_entry(archive, "data/same.txt/inner.txt", b"third")


def bsdtar_absolute_and_dot_dot(path, outside):
    """Made by bsdtar, whose -P keeps leading "/" and ".." parts."""
    source = path.parent / "bsdtar-source"
    (source / "bin").mkdir(parents=True)
    (source / "bin" / "game").write_bytes(b"#!/bin/sh\n")
    escaped = outside.parent / "escaped-by-bsdtar.txt"
    escaped.write_bytes(b"x")
    try:
        subprocess.run(["bsdtar", "-czPf", str(path), "-C", str(source), "bin/game",
                        os.path.relpath(escaped, source), str(escaped)], check=True, capture_output=True)
    finally:
        escaped.unlink()
        shutil.rmtree(source)


EXTRA_HOSTILE = [("zip_link_then_file", "zip", zip_link_then_file), ("tar_links_out", "tar.gz", tar_links_out),
                 ("tar_huge_declared_size", "tar.gz", tar_huge_declared_size),
                 ("tar_duplicates", "tar.gz", tar_duplicates),
                 ("bsdtar_absolute_and_dot_dot", "tar.gz", bsdtar_absolute_and_dot_dot)]


def corpus_cases(suite):
    """One case per archive of the installer tests' hostile corpus."""
    corpus = suite.work / "corpus"
    script = suite.source / "tests" / "installer" / "hostile_archives.py"
    subprocess.run([sys.executable, str(script), str(corpus), str(suite.outside)], check=True, capture_output=True)
    cases = []
    for archive in sorted(corpus.iterdir()):
        kind = "zip" if archive.name.endswith(".zip") else "tar.gz" if archive.name.endswith(".tar.gz") else None
        if not kind:
            continue
        name = archive.name.replace("-", "_").replace(".", "_")
        # Links to the folder itself and to "/", on purpose.
        exec_wanted = "a/b/c/d/run" if archive.name == "exec-links.tar.gz" else None
        cases.append(hostile_case(f"corpus_{name}", kind, lambda path, outside, source=archive: shutil.copy(source, path),
                                  exec_wanted))
    return cases


@case
def uninstall_during_first_install(box):
    """Uninstalling a game whose first download runs cancels it: "not_installed", no folder, no
    registration and no partial files afterwards."""
    big_game(box)
    box.store.throttle(2 * 1024 * 1024)
    host = box.run([("install_game", {"slug": "big-game"}), ("uninstall_game", {"slug": "big-game"})])
    answers = host.answers()
    expect(answers[1].get("err", {}).get("code") == "not_installed", f"uninstall answered {answers[1]}")
    expect(host.phases("big-game")[-1] == "cancelled", f"phases {host.phases('big-game')}")
    box.expect_not_installed("big-game")
    expect(box.downloads() == [], f"partial files left: {box.downloads()}")


@case
def uninstall_during_update(box):
    """Uninstalling a game while its update downloads: the download is cancelled, the folder and
    the registration are gone, and nothing is installed after."""
    update_scenario(box)
    write_zip(box.fixtures / "builds" / "the-game-3.0.0.zip", {**the_game("2.0.0"), "data/big.pak": pattern_bytes(BIG, "u")})
    box.add_game("the-game", "the-game-3.0.0.zip", "zip", 503, "3.0.0", exec_hint="bin/game")
    box.store.throttle(2 * 1024 * 1024)
    host = box.run([("install_game", {"slug": "the-game"}), ("uninstall_game", {"slug": "the-game"})])
    answers = host.answers()
    expect(answers[1].get("ok", "missing") is None, f"uninstall answered {answers[1]}")
    expect(host.phases("the-game")[-1] == "cancelled", f"phases {host.phases('the-game')}")
    expect(host.events("game://uninstalled", "the-game"), "no game://uninstalled")
    expect(not host.events("game://installed"), "installed after the uninstall")
    box.expect_not_installed("the-game")
    expect(box.downloads() == [], f"partial files left: {box.downloads()}")


@case
def partial_files_go_once_nothing_resumes_them(box):
    """Partial downloads left by a kill or a failure (their entries gone with a restart) go once
    nothing can resume them: at start a marker, or a marker's temporary, without its partial and a
    partial without its marker, with an install the game's other builds', with an uninstall or a
    cancel all of the game's; another game's partial with its marker stays for a later resume
    until then."""
    def fake(build_id):
        return {"id": build_id, "sha256": "0" * 64, "size": 100}

    box.add_zip_game("the-game", the_game("1.0.0"), 501, "1.0.0")
    box.seed_partial("the-game", fake(500), b"half")
    box.seed_partial("other", fake(9), b"half")
    (box.root / ".downloads" / "ghost-3.part.json").write_text("{}")
    (box.root / ".downloads" / "ghost-4.part").write_bytes(b"half")
    (box.root / ".downloads" / "ghost-5.part.tmp~").write_text("{")
    (box.root / ".downloads" / "other-9.part.tmp~").write_text("{")
    kept = ["other-9.part", "other-9.part.json", "other-9.part.tmp~"]
    host = box.install("the-game")
    expect(host.phases("the-game")[-1] == "done", f"phases {host.phases('the-game')}")
    expect(box.downloads() == kept, f"after the install: {box.downloads()}")

    box.seed_partial("the-game", fake(777), b"half")
    host = box.run([("uninstall_game", {"slug": "the-game"})])
    expect(host.answers() == [{"ok": None}], f"uninstall answered {host.answers()}")
    expect(box.downloads() == kept, f"after the uninstall: {box.downloads()}")

    host = box.run([("dl_cancel", {"slug": "other"})])
    expect(host.answers() == [{"ok": None}], f"dl_cancel answered {host.answers()}")
    expect(box.downloads() == [], f"after the cancel: {box.downloads()}")


def tar_gz_game(box, slug, files, build_id, version):
    name = f"{slug}-{version}.tar.gz"
    with tarfile.open(box.fixtures / "builds" / name, "w:gz") as archive:
        for path, data in files.items():
            tar_entry(archive, path, data, mode=0o755 if path.startswith("bin/") else 0o644)
    return box.add_game(slug, name, "tar.gz", build_id, version, exec_hint="bin/game")


@case
def names_with_a_colon_are_checked_and_updated(box):
    """A colon is an ordinary character of a name: verify checks "a:b" and "x/c:d.dat", finds one
    damaged and a repair restores it, and an update whose build drops them removes them while
    the player's own files stay."""
    files = {"bin/game": b"#!/bin/sh\n", "a:b": b"colon", "x/c:d.dat": pattern_bytes(1000, "cd")}
    tar_gz_game(box, "colons", files, 611, "1.0.0")
    box.install("colons")
    report, error = box.verify("colons")
    expect(error is None and report["ok"] and report["checked"] == 3, f"verify after the install: {report or error}")

    (box.game_dir("colons") / "a:b").write_bytes(b"COLON")
    report, error = box.verify("colons")
    expect(error is None and not report["ok"] and report["bad"] == ["a:b"], f"verify of a damaged file: {report or error}")
    box.install("colons", force=True)
    box.expect_installed_whole("colons", 611)
    expect((box.game_dir("colons") / "a:b").read_bytes() == b"colon", "the repair did not restore a:b")

    (box.game_dir("colons") / "save:1.sav").write_bytes(b"precious")
    tar_gz_game(box, "colons", {"bin/game": b"#!/bin/sh\necho 2\n"}, 612, "2.0.0")
    host = box.install("colons")
    expect(host.phases("colons")[-1] == "done", f"phases {host.phases('colons')}")
    box.expect_installed_whole("colons", 612)
    left = sorted(p.relative_to(box.game_dir("colons")).as_posix() for p in box.game_dir("colons").rglob("*"))
    expect(left == [".tolvane-files.json", ".tolvane.json", "bin", "bin/game", "save:1.sav"], f"after the update: {left}")


# Every deletion held up, so an uninstall of a game of many files takes seconds and whatever
# else the host does for the game runs while it deletes.
SLOW_DELETIONS = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=unlink,unlinkat,rmdir:delay_enter=8000"]


def many_files_game(box):
    """An installed game of 200 files, whose uninstall under SLOW_DELETIONS takes seconds."""
    files = {"bin/game": b"#!/bin/sh\n"}
    files.update({f"data/{n:03}.dat": pattern_bytes(64, n) for n in range(199)})
    box.add_zip_game("many", files, 740)
    box.install("many")
    box.expect_installed_whole("many", 740)


@case
def install_queued_during_an_uninstall(box):
    """A repair asked for while the game's folder is being deleted: the two take turns, so the
    game ends either whole and registered (the install went second) or gone (the uninstall
    cancelled it), never registered with its files missing or deleted under the install."""
    many_files_game(box)
    host = box.run([("uninstall_game", {"slug": "many"}), ("install_game", {"slug": "many", "force": True})],
                   wrapper=SLOW_DELETIONS, together=True)
    answers = host.answers()
    expect({"ok": {"action": "queued"}} in answers, f"install answered {answers}")
    uninstall = [a for a in answers if a != {"ok": {"action": "queued"}}]
    expect(uninstall == [{"ok": None}], f"uninstall answered {uninstall}")
    if host.phases("many")[-1] == "done":
        box.expect_installed_whole("many", 740)
        return "uninstalled, then installed"
    expect(host.phases("many")[-1] == "cancelled", f"phases {host.phases('many')}")
    box.expect_not_installed("many")
    return "install cancelled by the uninstall"


@case
def two_uninstalls_at_once(box):
    """Two uninstalls of one game at once: the second answers as the first or "not installed",
    and the game is gone with one "game://uninstalled"."""
    many_files_game(box)
    host = box.run([("uninstall_game", {"slug": "many"}), ("uninstall_game", {"slug": "many"})],
                   wrapper=SLOW_DELETIONS, together=True)
    # The answers come as they are ready, so either may be the first one's.
    answers = host.answers()
    not_installed = {"err": {"code": "not_installed", "message": "This game isn't installed", "status": 0}}
    expect({"ok": None} in answers, f"no uninstall succeeded: {answers}")
    expect(all(a in ({"ok": None}, not_installed) for a in answers), f"uninstalls answered {answers}")
    expect(len(host.events("game://uninstalled", "many")) == answers.count({"ok": None}), "uninstalled events")
    box.expect_not_installed("many")


def traced_point(box, calls, pattern, path):
    """The cut point (`CALL@N`) of the first call of a run of `calls` without faults whose traced
    text matches `pattern`, counted among the calls on `path` (strace -P: by a path or a folder's
    descriptor), so that no other thread's calls shift it."""
    trace = box.dir / "dry-run.trace"
    box.run(calls, wrapper=cut_points.wrapper(trace) + ["-P", str(path)])
    found = [call for call in cut_points.read_trace(trace) if re.search(pattern, call.text)]
    expect(found, f"no call matched {pattern} in a run of {calls}")
    return found[0].point


def cut_at(point, fault, path):
    """strace cutting a run at a point that traced_point found on `path`."""
    return cut_points.wrapper("/dev/null", point, fault) + ["-P", str(path)]


# Where an uninstall of a game of many files is cut: partway through its files, or at its last
# deletions (the manifest, the record), while its mark still says it is under way.
UNINSTALL_CUTS = [("kill", "unlinkat@60"), ("EIO", "unlinkat@60"),
                  ("kill", r'unlinkat\(.*"\.tolvane\.json"'), ("EIO", r'unlinkat\(.*"\.tolvane\.json"'),
                  ("ENOSPC", r'unlinkat\(.*"\.tolvane-files\.json"')]


@case
def uninstall_cut_short_is_finished_by_the_next(box):
    """An uninstall of a game of many files killed, or failing with EIO, partway or at its last
    deletions: the game stays registered with its record, the next start flags it for repair and
    Play says so, verify still checks it, and the next uninstall removes it all. Cut at its mark,
    the last to go, after the record went: the next start finishes the uninstall."""
    uninstall = [("uninstall_game", {"slug": "many"})]
    for name, where in UNINSTALL_CUTS:
        many_files_game(box)
        if cut_points.POINT_FORM.fullmatch(where):
            wrapper = cut_points.wrapper("/dev/null", where, name)
        else:
            where = traced_point(box, uninstall, where, box.game_dir("many"))
            many_files_game(box)
            wrapper = cut_at(where, name, box.game_dir("many"))
        host = box.run(uninstall, expect_code=None, wrapper=wrapper)
        name = f"{name} at {where}"
        if name.startswith("kill"):
            expect(host.code == KILLED, f"{name}: the host was not stopped in the uninstall (exit {host.code})")
        else:
            error = host.answers()[0].get("err", {})
            cause = os.strerror(errno.EIO if name.startswith("EIO") else errno.ENOSPC)
            expect(error.get("code") == "uninstall_failed" and cause in error.get("message", ""),
                   f"{name}: uninstall answered {host.answers()}")
        expect(box.game_dir("many").exists() and len(list(box.game_dir("many").rglob("*"))) < 200,
               f"{name}: the uninstall did not stop partway")
        expect("many" in box.installs() and box.record("many"), f"{name}: the record went before the files")
        start = box.run([("bootstrap", {}), ("play_game", {"slug": "many"})]).answers()
        expect(start[0]["ok"]["needs_repair"] == ["many"], f"{name}: not flagged for repair: {start[0]['ok']}")
        expect(start[1].get("err", {}).get("code") == "needs_repair", f"{name}: Play answered {start[1]}")
        report, error = box.verify("many")
        expect(error is None and report["ok"] is False, f"{name}: verify answered {report or error}")
        host = box.run([("uninstall_game", {"slug": "many"})])
        expect(host.answers() == [{"ok": None}], f"{name}: the retry answered {host.answers()}")
        box.expect_not_installed("many")
    for fault in ("kill", "EIO"):
        many_files_game(box)
        where = traced_point(box, uninstall, r'unlinkat\(.*"\.tolvane-placing\.json"', box.game_dir("many"))
        many_files_game(box)
        host = box.run(uninstall + [("bootstrap", {})], expect_code=None, wrapper=cut_at(where, fault, box.game_dir("many")))
        left = sorted(path.name for path in box.game_dir("many").iterdir())
        expect(left == [".tolvane-placing.json"], f"{fault} at the mark: the game folder holds {left}")
        if fault == "EIO":
            # The launcher the uninstall failed in still shows the game, asking for a repair.
            boot = host.answers()[1]["ok"]
            expect(boot["needs_repair"] == ["many"], f"{fault} at the mark: bootstrap {boot['needs_repair']}")
        # A new start finishes the uninstall: nothing of the game is left, and it is not listed.
        boot = box.run([("bootstrap", {})]).answers()[0]["ok"]
        expect(not any(game["slug"] == "many" for game in boot["installed"]), f"{fault} at the mark: still listed")
        box.expect_not_installed("many")


# How the game folder lies: in the install folder, or linked to a folder on another disk (a tmpfs),
# where its data/ may also belong to another user so that it cannot be opened up.
READ_ONLY_GAME_FOLDERS = [("plain", False, False), ("linked", True, False), ("linked-foreign-data", True, True)]


@case
def uninstall_of_read_only_folders_as_an_ordinary_user(box):
    """Run as an ordinary user, the game made its data/ and saves/ read-only: the uninstall opens
    them up and removes the whole folder, never through the game's link to a read-only folder
    outside it, which keeps its mode and file. A game folder linked to another disk removes the
    same way, the link last; the files the game wrote there stay. Where data/ cannot be opened
    up, the answer names what stayed and the game keeps its record, its lists and its entry."""
    if os.geteuid() != 0:
        return cannot_run(box, "switching to an ordinary user needs root")
    nobody = 65534
    ordinary = ["setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups", "--"]
    os.chmod(box.suite.work, 0o755)
    other_disk = Path(tempfile.mkdtemp(prefix="tolvane-fault-", dir="/dev/shm"))
    os.chmod(other_disk, 0o755)
    try:
        for row, linked, foreign_data in READ_ONLY_GAME_FOLDERS:
            subprocess.run(["chown", "-R", f"{nobody}:{nobody}", str(box.dir)], check=True)
            slug = f"sealed-{row}"
            files = {"bin/game": b"#!/bin/sh\n", **{f"data/{n:02}.dat": pattern_bytes(64, n) for n in range(50)}}
            box.add_zip_game(slug, files, 750)
            host = box.install(slug, wrapper=ordinary)
            expect(host.phases(slug)[-1] == "done", f"{row}: install {host.last_progress(slug)}")
            game = box.game_dir(slug)
            if linked:
                game = other_disk / slug
                shutil.move(str(box.game_dir(slug)), str(game))
                box.game_dir(slug).symlink_to(game)
            outside = box.dir / f"outside-{row}"
            outside.mkdir()
            (outside / "notes.txt").write_bytes(b"the user's notes")
            (game / "saves").mkdir()
            (game / "saves" / "slot1.sav").write_bytes(b"precious")
            (game / "outside").symlink_to(outside)
            subprocess.run(["chown", "-R", "-h", f"{nobody}:{nobody}", str(game), str(outside), str(box.game_dir(slug))],
                           check=True)
            if foreign_data:
                os.chown(game / "data", 0, 0)
            for folder, mode in ((game / "data", 0o555), (game / "saves", 0o500), (outside, 0o555)):
                os.chmod(folder, mode)
            host = box.run([("uninstall_game", {"slug": slug})], wrapper=ordinary)
            expect(stat.S_IMODE(os.stat(outside).st_mode) == 0o555, f"{row}: the folder outside the game was opened up")
            expect((outside / "notes.txt").read_bytes() == b"the user's notes", f"{row}: the file outside was removed")
            if foreign_data:
                error = host.answers()[0].get("err", {})
                expect(error.get("code") == "uninstall_failed" and
                       f"{game}/data/00.dat: Permission denied" in error.get("message", ""), f"{row}: {host.answers()}")
                expect(slug in box.installs() and box.game_dir(slug).is_symlink(), f"{row}: the entry or the link went")
                for name in (".tolvane.json", ".tolvane-files.json"):
                    expect((game / name).is_file(), f"{row}: {name} went before the game's files")
                expect((game / "data" / "00.dat").is_file(), f"{row}: the answer was an error but the file went")
                continue
            expect(host.answers() == [{"ok": None}], f"{row}: uninstall answered {host.answers()}")
            box.expect_not_installed(slug)
            if linked:
                expect(not os.path.lexists(box.game_dir(slug)), f"{row}: the link stayed")
                left = sorted(os.path.relpath(path, game) for path in tree(game, []))
                expect(left == ["outside", "saves", "saves/slot1.sav"], f"{row}: left behind the link: {left}")
    finally:
        subprocess.run(["chmod", "-R", "u+rwX", str(other_disk)], check=False)
        shutil.rmtree(other_disk, ignore_errors=True)


@case
def play_refused_during_an_uninstall(box):
    """play_game sent while the game's folder is being deleted: refused as busy, no game process
    starts on the folder, and the uninstall removes it whole."""
    many_files_game(box)
    folder = box.game_dir("many")
    deleted = [str(folder / "bin" / "game")] + [str(folder / "data" / f"{n:03}.dat") for n in range(199)]
    host = box.run([("uninstall_game", {"slug": "many"}), ("host_wait", {"until_missing": deleted}),
                    ("play_game", {"slug": "many"})], wrapper=SLOW_DELETIONS, together=True)
    busy = {"err": {"code": "busy", "message": "Wait for the uninstall or file check of this game to finish",
                    "status": 0}}
    expect(sorted(host.answers(), key=str) == sorted([{"ok": None}, busy], key=str), f"answers {host.answers()}")
    expect(not host.events("game://running"), "the game was started")
    box.expect_not_installed("many")


# The test games run until the test tells them to stop: a file named so appears in $HOME, or the
# case's folder is gone (a case that failed before it said so). No clock ends them.
def not_told(stop):
    return b'[ ! -e "$HOME/' + stop + b'" ] && [ -d "$HOME" ]'


# A game that runs until $HOME/stop appears, its pid in $HOME/game.pid.
LINGERING_GAME = b'#!/bin/sh\necho $$ > "$HOME/game.pid"\nwhile ' + not_told(b"stop") + b'; do sleep 0.05; done\n'


def process_runs(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def read_answers(process, count, seconds):
    """Lines of a started host until `count` answers came; the host goes on running."""
    lines, pending = [], b""
    end = time.monotonic() + seconds
    while sum(1 for line in lines if "ok" in line or "err" in line) < count:
        left = end - time.monotonic()
        expect(left > 0 and select.select([process.stdout], [], [], left)[0], "the host did not answer")
        piece = os.read(process.stdout.fileno(), 65536)
        expect(piece, "the host ended before it answered")
        pending += piece
        *complete, pending = pending.split(b"\n")
        lines += [json.loads(line) for line in complete if line.strip()]
    return lines, pending


@case
def uninstall_of_a_game_that_outlived_its_launcher(box):
    """The host is killed while its game runs. A new host lists the game as running and refuses
    to uninstall it ("Close the game first", naming the game's process), sees it end (with no play time, as it did not see
    it all), and the game can then be uninstalled."""
    box.add_zip_game("lingering", {"bin/game": LINGERING_GAME}, 760)
    box.install("lingering")
    home = box.home / "home"
    try:
        first = box.start([("play_game", {"slug": "lingering"})])
        pid_file = home / "game.pid"
        deadline_wait(lambda: pid_file.exists() and pid_file.read_text().strip(), HANG_GUARD, "the game to start")
        game = int(pid_file.read_text())
        record = box.local_dir / "running-games" / f"{game}.json"
        deadline_wait(record.exists, HANG_GUARD, "the game's record")
        first.kill()
        first.wait()
        expect(process_runs(game), "the game ended with its launcher")
        second = subprocess.Popen(box.host_command([("bootstrap", {}), ("uninstall_game", {"slug": "lingering"})]),
                                  env=box.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines, pending = read_answers(second, 2, HOST_TIME_LIMIT)
        (home / "stop").touch()
        rest, _ = second.communicate(timeout=HOST_TIME_LIMIT + 30)
        host = Host(second.returncode, (pending + rest).decode(), "")
        host.lines = lines + host.lines
    finally:
        (home / "stop").touch()
    answers = host.answers()
    expect("lingering" in answers[0]["ok"]["running"], f"bootstrap's running games: {answers[0]['ok']['running']}")
    refused = answers[1].get("err", {})
    named = refusal_naming("game", "Lingering").fullmatch(refused.get("message", ""))
    expect(refused.get("code") == "game_running" and named and int(named[1]) == game, f"uninstall answered {answers[1]}")
    expect(host.events("game://running", "lingering") == [{"running": False, "seconds": 0, "slug": "lingering"}],
           f"game://running: {host.events('game://running')}")
    expect(not (box.local_dir / "pending-playtime.json").exists(), "play time was queued")
    expect(not process_runs(game), "the host ended before the game")
    box.expect_installed_whole("lingering", 760)
    host = box.run([("uninstall_game", {"slug": "lingering"})])
    expect(host.answers() == [{"ok": None}], f"uninstall after the game ended answered {host.answers()}")
    box.expect_not_installed("lingering")


@case
def two_launchers_install_at_once(box):
    """Two host processes on one home, one installing a game while the other installs another
    from start to end: installs.json lists both games."""
    big_game(box)
    box.add_zip_game("small", {"bin/game": b"#!/bin/sh\n"}, 761)
    box.store.throttle(3 * 1024 * 1024)
    first = box.start([("install_game", {"slug": "big-game"})])
    part = box.partial_of("big-game", 700)
    deadline_wait(lambda: part.exists() and part.stat().st_size > 0, HANG_GUARD, "the first download to begin")
    host = box.install("small")
    expect(host.phases("small")[-1] == "done", f"second host: {host.last_progress('small')}")
    expect(first.wait(HOST_TIME_LIMIT + 30) == 0, "the first host failed")
    expect(box.record("big-game") and box.record("small"), "a game is missing on disk")
    index = box.installs()
    expect(index == {"big-game": str(box.game_dir("big-game")), "small": str(box.game_dir("small"))},
           f"installs.json: {index}")


# 1,100 nested one-letter folders: a 2.2 KB path, well within PATH_MAX, but more levels than
# the usual limit of 1,024 open descriptors.
DEEP_LEVELS = 1100
DEEP_FOLDER = "/".join(["d"] * DEEP_LEVELS)
LOW_DESCRIPTOR_LIMIT = ["prlimit", "--nofile=1024", "--"]


def deep_tree_archive(path, broken_link=False):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        tar_entry(archive, "bin/game", b"#!/bin/sh\n", mode=0o755)
        tar_entry(archive, DEEP_FOLDER + "/leaf.txt", b"deep")
        if broken_link:
            tar_entry(archive, DEEP_FOLDER + "/link", kind=tarfile.LNKTYPE, link=DEEP_FOLDER + "/missing")


@case
def deep_tree_under_the_descriptor_limit(box):
    """A build 1,100 folders deep, and a leftover staging folder as deep, under a limit of 1,024
    descriptors: the leftover is swept, the game installs, verifies and uninstalls."""
    leftover = box.root / ".staging" / "other-9" / DEEP_FOLDER
    os.makedirs(leftover)
    (leftover / "left.txt").write_bytes(b"x")
    # The mark a killed run's installer wrote beside its staging folder.
    (box.root / ".staging" / "other-9.tolvane-work").write_bytes(b"tolvane work folder\n")
    deep_tree_archive(box.fixtures / "builds" / "deep.tar.gz")
    box.add_game("deep", "deep.tar.gz", "tar.gz", 750, exec_hint="bin/game")
    host = box.install("deep", wrapper=LOW_DESCRIPTOR_LIMIT)
    expect(host.phases("deep")[-1] == "done", f"install: {host.last_progress('deep')}")
    expect(not (box.root / ".staging").exists(), "the deep leftover staging folder was left")
    expect((box.game_dir("deep") / DEEP_FOLDER / "leaf.txt").read_bytes() == b"deep", "the deep file is missing")
    host = box.run([("verify_game", {"slug": "deep"})], wrapper=LOW_DESCRIPTOR_LIMIT)
    answer = host.answers()[0]
    expect(answer.get("ok", {}).get("ok") is True, f"verify_game: {answer}")
    host = box.run([("uninstall_game", {"slug": "deep"})], wrapper=LOW_DESCRIPTOR_LIMIT)
    expect(host.answers() == [{"ok": None}], f"uninstall answered {host.answers()}")
    box.expect_not_installed("deep")


@case
def deep_tree_that_fails_to_install(box):
    """A build 1,100 folders deep whose last entry is refused, under a limit of 1,024 descriptors:
    a short error, and no staging left behind."""
    deep_tree_archive(box.fixtures / "builds" / "deep.tar.gz", broken_link=True)
    box.add_game("deep", "deep.tar.gz", "tar.gz", 751, exec_hint="bin/game")
    host = box.install("deep", wrapper=LOW_DESCRIPTOR_LIMIT)
    last = host.last_progress("deep")
    expect(last["phase"] == "error" and last["error"], f"last report {last}")
    expect(len(last["error"]) <= 400, f"an error of {len(last['error'])} characters")
    box.expect_not_installed("deep")
    expect(not (box.root / ".staging").exists(), "the staging folder was left")
    return last["error"][:70]


@case
def odd_spellings_of_a_linked_game_folder(box):
    """The game folder moved to another disk and linked back, installs.json spelling it
    "{root}/g/.", "{root}/g/./" or "{root}/g/saves/..": the uninstall removes the link and the
    game's own files behind it, and keeps what the game or the user put there."""
    box.add_zip_game("the-game", the_game("1.0.0"), 501, "1.0.0")
    link = box.game_dir("the-game")
    for number, spelling in enumerate(["/.", "/./", "/saves/.."]):
        box.install("the-game")
        disk = box.dir / f"disk-{number}"
        disk.mkdir()
        target = disk / "the-game"
        shutil.move(str(link), str(target))
        link.symlink_to(target)
        (target / "saves").mkdir()
        (target / "saves" / "slot1.sav").write_bytes(b"precious")
        (disk / "notes.txt").write_bytes(b"unrelated")
        (box.local_dir / "installs.json").write_text(json.dumps({"the-game": str(link) + spelling}))
        host = box.run([("uninstall_game", {"slug": "the-game"})])
        expect(host.answers() == [{"ok": None}], f"{spelling}: uninstall answered {host.answers()}")
        expect(not os.path.lexists(link), f"{spelling}: the link is left")
        expect(not (target / "bin" / "game").exists(), f"{spelling}: the game's files are left")
        expect((target / "saves" / "slot1.sav").read_bytes() == b"precious", f"{spelling}: the save is gone")
        expect((disk / "notes.txt").exists(), f"{spelling}: a file beside the game folder is gone")
        expect("the-game" not in box.installs(), f"{spelling}: still registered")


@case
def relative_install_dir_in_settings(box):
    """settings.json holding a relative install_dir (saved before it was refused): it counts as
    unset, so the game lands in the default root whatever the working folder; a start from
    another folder finds it; settings.json keeps its bytes and installs.json loses no entry."""
    settings = box.home / "config" / APP / "settings.json"
    settings.write_text(json.dumps({"install_dir": "games", "auto_update_games": False}))
    before = settings.read_bytes()
    box.add_zip_game("the-game", the_game("1.0.0"), 501, "1.0.0")
    first, second = box.dir / "first", box.dir / "second"
    first.mkdir()
    second.mkdir()
    host = box.run([("install_game", {"slug": "the-game"})], cwd=first)
    expect(host.phases("the-game")[-1] == "done", f"phases {host.phases('the-game')}")
    expect(not (first / "games").exists(), "installed under the working folder")
    expect(box.record("the-game") is not None, "not installed in the default root")
    index = box.installs()
    index["older"] = "games/older"  # written by a launcher that took the relative folder
    (box.local_dir / "installs.json").write_text(json.dumps(index))
    host = box.run([("verify_game", {"slug": "the-game"})], cwd=second)
    answer = host.answers()[0]
    expect(answer.get("ok", {}).get("ok") is True, f"verify_game from another folder: {answer}")
    expect(box.installs() == index, f"installs.json: {box.installs()}")
    expect(settings.read_bytes() == before, "settings.json was rewritten")


@case
def token_not_sent_across_a_redirect(box):
    """Signed in, the build on the store's host redirects to another host: the token goes to the
    store's host only. (Header rules: tests/installer/build_download_test.cpp TokenGoesOnlyToTheStoreHost,
    tests/http/http_client_test.cpp AuthorizationStaysWithTheHostItWasMeantFor.)"""
    box.sign_in()
    build = big_game(box)
    box.store.fault("/files/builds/big-game-1.0.0.zip", "redirect",
                    location=f"http://localhost:{box.store.port}/files/builds/moved/big-game.zip")
    moved = box.fixtures / "builds" / "moved"
    moved.mkdir()
    shutil.copy(box.fixtures / "builds" / build["filename"], moved / "big-game.zip")
    host = box.install("big-game")
    expect(host.phases("big-game")[-1] == "done", f"phases {host.phases('big-game')}")
    first = box.store.file_requests("big-game-1.0.0.zip")
    after = box.store.file_requests("moved/big-game.zip")
    expect(first and after, f"requests {box.store.requests()}")
    expect(first[0]["authorization"], "the store's own host did not get the token")
    expect(not any(r["authorization"] for r in after), "the token went to another host")


@case
def token_not_sent_over_http_under_https(box):
    """Signed in with an https store base, a build served over plain http (here from the cached
    game record, since the store cannot answer over https) never gets the token."""
    box.sign_in()
    big_game(box)
    game = json.loads((box.fixtures / "games" / "big-game.json").read_text().replace(
        "fixture://", f"{box.store.base}/files/"))
    cache = box.home / "cache" / APP / "json"
    cache.mkdir(parents=True)
    (cache / "game-big-game.json").write_text(json.dumps(game))
    box.api = f"https://127.0.0.1:{box.store.port}"
    host = box.install("big-game")
    expect(host.phases("big-game")[-1] == "done", f"phases {host.phases('big-game')}")
    requests = box.store.file_requests("big-game")
    expect(requests, "the build was not fetched")
    expect(not any(r["authorization"] for r in requests), "the token went over plain http")


# ---------------------------------------------------------------- cut-point sweep

# Each operation is cut at evenly spread calls that change the disk (a kill, EIO, ENOSPC), then a
# new host takes the user's next step; the same checks hold after every point. The CI sample takes
# a few points of each; --sweep full takes --sweep-points of each; --sweep-point reruns one.
SWEEP_SAMPLE_POINTS = 2
SWEEP_FULL_POINTS = 15
# Beside the spread points, always the first and last calls of the operation, and in the full
# sweep of each call class: the ends of an operation are where its record and marks are written.
SWEEP_SAMPLE_ENDS, SWEEP_SAMPLE_CLASS_ENDS = 1, 0
SWEEP_FULL_ENDS, SWEEP_FULL_CLASS_ENDS = 3, 2


class SweepScene:
    """One operation's starting state and what the user's next step should end in."""

    def __init__(self, box, slug, kind, calls, build_id):
        self.box, self.slug, self.kind, self.calls, self.build_id = box, slug, kind, calls, build_id
        self.user_files = {}  # path: bytes, or ("link", target)
        self.mounts = []  # (folder, tmpfs options), mounted in this order
        self.outside = []  # folders outside HOME that the operation may change
        self.roots = [box.root]  # install folders, old and new
        self.force = False  # the next step is a Repair whatever verify says
        self.resumed_from = None  # bytes of a kept download the next install must resume from
        self.damaged = set()  # files the user's copy had damaged before the operation
        self.linked_to = None  # where a game folder that is a link leads
        self.build_files = []  # the installed build's files, relative to the game folder

    def add_user_file(self, path, data):
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, tuple):
            path.symlink_to(data[1])
        else:
            path.write_bytes(data)
        self.user_files[path] = data

    def mount(self, folder, options):
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tolvane-fault", str(folder)], check=True)
        self.mounts.append((folder, options))


def sweep_disk(box, scene):
    """A tmpfs beside HOME standing for a second disk."""
    disk = box.dir / "disk"
    scene.mount(disk, "size=1g")
    return disk


def sweep_install_scene(kind):
    def prepare(box):
        box.root.mkdir(parents=True, exist_ok=True)
        if kind == "zip":
            box.add_zip_game("the-game", the_game("2.0.0"), 502, "2.0.0")
        elif kind == "tar.gz":
            add_tar_game(box, "the-game", the_game("2.0.0"), 502, "2.0.0")
        else:
            script = b"#!/bin/sh\nexit 0\n#" + pattern_bytes(200_000, "solo").hex().encode() + b"\n"
            (box.fixtures / "builds" / "the-game.sh").write_bytes(script)
            box.add_game("the-game", "the-game.sh", "exe", 502, "2.0.0")
        scene = SweepScene(box, "the-game", "install", [("install_game", {"slug": "the-game"})], 502)
        scene.add_user_file(box.root / "notes.txt", b"the user's notes")
        return scene
    return prepare


def sweep_update_scene(where):
    def prepare(box):
        update_scenario(box)
        scene = SweepScene(box, "the-game", "install", [("install_game", {"slug": "the-game"})], 502)
        game = box.game_dir("the-game")
        scene.user_files[game / "saves" / "slot1.sav"] = b"precious"
        scene.add_user_file(box.root / "notes.txt", b"the user's notes")
        if where == "linked":
            disk = sweep_disk(box, scene)
            folder = disk / "the-game"
            shutil.move(str(game), str(folder))
            game.symlink_to(folder)
            scene.user_files = {folder / "saves" / "slot1.sav": b"precious", box.root / "notes.txt": b"the user's notes"}
            scene.add_user_file(disk / "mods" / "mod.pak", b"the user's mod")
            scene.add_user_file(folder / "mods", ("link", str(disk / "mods")))
        elif where == "mounted":
            data = game / "data"
            aside = box.dir / "data-aside"
            shutil.move(str(data), str(aside))
            scene.mount(data, "size=16m")
            shutil.copytree(aside, data, symlinks=True, dirs_exist_ok=True)
            shutil.rmtree(aside)
            scene.add_user_file(data / "slot2.sav", b"precious too")
        return scene
    return prepare


def sweep_repair_scene(box):
    box.add_zip_game("the-game", the_game("2.0.0"), 502, "2.0.0")
    box.install("the-game")
    game = box.game_dir("the-game")
    (game / "data" / "common.pak").write_bytes(b"damaged")
    (game / "docs" / "readme.txt").unlink()
    scene = SweepScene(box, "the-game", "install", [("install_game", {"slug": "the-game", "force": True})], 502)
    scene.force = True
    scene.damaged = {"data/common.pak", "docs/readme.txt"}
    scene.add_user_file(game / "saves" / "slot1.sav", b"precious")
    scene.add_user_file(box.root / "notes.txt", b"the user's notes")
    return scene


def sweep_uninstall_scene(where):
    def prepare(box):
        box.add_zip_game("the-game", many_file_game("2.0.0"), 502, "2.0.0")
        box.install("the-game")
        scene = SweepScene(box, "the-game", "uninstall", [("uninstall_game", {"slug": "the-game"})], 502)
        scene.add_user_file(box.root / "notes.txt", b"the user's notes")
        game = box.game_dir("the-game")
        mods = box.dir / "mods"
        if where == "linked":
            disk = sweep_disk(box, scene)
            folder = disk / "the-game"
            shutil.move(str(game), str(folder))
            game.symlink_to(folder)
            mods = disk / "mods"
            scene.linked_to = folder
        else:
            scene.outside.append(mods)
        scene.build_files = list(many_file_game("2.0.0")) + [".tolvane.json", ".tolvane-files.json"]
        # The game's folder links to the user's mods: the uninstall takes the link, never the mod.
        scene.add_user_file(mods / "mod.pak", b"the user's mod")
        (game / "mods").symlink_to(mods)
        return scene
    return prepare


def sweep_folder_change_scene(where):
    def prepare(box):
        build = big_game(box, "the-game", 502)
        data = (box.fixtures / "builds" / build["filename"]).read_bytes()
        box.seed_partial("the-game", build, data[: 1024 * 1024])
        scene = SweepScene(box, "the-game", "folder", [], 502)
        new_root = (sweep_disk(box, scene) if where == "another disk" else box.dir) / "new-games"
        if where != "another disk":
            scene.outside.append(new_root)
        scene.calls = [("settings_set", {"patch": {"install_dir": str(new_root)}})]
        scene.roots.append(new_root)
        scene.resumed_from, scene.size = 1024 * 1024, build["size"]
        scene.add_user_file(box.root / "notes.txt", b"the user's notes")
        return scene
    return prepare


def sweep_download_scene(box):
    big_game(box, "the-game", 502)
    box.store.throttle(8 * 1024 * 1024)
    box.root.mkdir(parents=True, exist_ok=True)
    calls = [("install_game", {"slug": "the-game"}), ("dl_pause", {"slug": "the-game"}),
             ("dl_resume", {"slug": "the-game"})]
    scene = SweepScene(box, "the-game", "download", calls, 502)
    scene.add_user_file(box.root / "notes.txt", b"the user's notes")
    return scene


def on_disk(kind, prepare):
    """The scene with its install folder on a fresh disk of `kind`, made again for each point."""
    def prepare_there(box):
        disks.mount(kind, box.root)
        scene = prepare(box)
        scene.mounts.insert(0, (box.root, f"disk:{kind}"))
        return scene
    return prepare_there


SWEEP_OPERATIONS = [
    ("install_zip", sweep_install_scene("zip")),
    ("install_tar_gz", sweep_install_scene("tar.gz")),
    ("install_single_file", sweep_install_scene("exe")),
    ("update_by_exchange", sweep_update_scene("exchange")),
    ("update_onto_another_disk", sweep_update_scene("linked")),
    ("update_in_place", sweep_update_scene("mounted")),
    ("repair", sweep_repair_scene),
    ("uninstall", sweep_uninstall_scene("plain")),
    ("uninstall_linked", sweep_uninstall_scene("linked")),
    ("install_folder_change_same_disk", sweep_folder_change_scene("same disk")),
    ("install_folder_change_another_disk", sweep_folder_change_scene("another disk")),
    ("download_paused_and_resumed", sweep_download_scene),
    # Disks without unnamed files, hard links or rename flags (exFAT), or with only the flags
    # missing (NTFS).
    ("install_zip_on_exfat", on_disk("exfat", sweep_install_scene("zip"))),
    ("update_on_exfat", on_disk("exfat", sweep_update_scene("exchange"))),
    ("update_on_ntfs", on_disk("ntfs", sweep_update_scene("exchange"))),
    ("uninstall_on_ntfs", on_disk("ntfs", sweep_uninstall_scene("plain"))),
]


# Points that fail for a known cause not fixed yet: (operation, failure text, cause), patterns.
# The sample leaves them out (and prints them); the full sweep and a rerun of one point count them.
KNOWN_SWEEP_FAULTS = [
]


def known_sweep_fault(operation, failure):
    for operation_pattern, failure_pattern, cause in KNOWN_SWEEP_FAULTS:
        if re.fullmatch(operation_pattern, operation) and re.search(failure_pattern, failure):
            return cause
    return None


class SweepState:
    """The scene's files as they were before the operation, laid down again before each point."""

    def __init__(self, box, scene):
        self.box, self.scene = box, scene
        self.copy = box.dir / "sweep-snapshot"
        mounted = {folder for folder, _ in scene.mounts}
        skip = lambda folder, names: [n for n in names if Path(folder, n) in mounted]
        shutil.copytree(box.home, self.copy / "home", symlinks=True, ignore=skip)
        for number, folder in enumerate(scene.outside):
            if folder.exists():
                shutil.copytree(folder, self.copy / f"outside-{number}", symlinks=True, ignore=skip)
        for number, (folder, _) in enumerate(scene.mounts):
            shutil.copytree(folder, self.copy / f"mount-{number}", symlinks=True, ignore=skip)

    def restore(self):
        unmount_under(self.box.dir)
        for folder in [self.box.home] + self.scene.outside:
            if folder.exists() or folder.is_symlink():
                shutil.rmtree(folder)
        for folder, _ in self.scene.mounts:
            if folder.exists() and not folder.is_relative_to(self.box.home):
                shutil.rmtree(folder)
        shutil.copytree(self.copy / "home", self.box.home, symlinks=True)
        for number, folder in enumerate(self.scene.outside):
            if (self.copy / f"outside-{number}").exists():
                shutil.copytree(self.copy / f"outside-{number}", folder, symlinks=True)
        for number, (folder, options) in enumerate(self.scene.mounts):
            folder.mkdir(parents=True, exist_ok=True)
            if options.startswith("disk:"):
                disks.mount(options.removeprefix("disk:"), folder)
            else:
                subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tolvane-fault", str(folder)], check=True)
            shutil.copytree(self.copy / f"mount-{number}", folder, symlinks=True, dirs_exist_ok=True)


def sweep_user_files_kept(scene, when):
    for path, data in scene.user_files.items():
        if isinstance(data, tuple):
            expect(path.is_symlink() and os.readlink(path) == data[1], f"{when}: the user's link {path} changed")
        else:
            expect(path.is_file() and path.read_bytes() == data, f"{when}: the user's {path} was lost or changed")


LAUNCHER_WORK_NAME = re.compile(r"\.staging|\.trash|\.downloads|\.tolvane-.*|.*\.tmp~.*|moving-downloads\.json")
GAME_RECORD_NAMES = (".tolvane.json", ".tolvane-files.json")
STANDING_FOLDERS = (".staging", ".trash", ".downloads")


def sweep_leftovers(box, scene):
    """The launcher's work files and folders left anywhere the operation wrote, beyond the
    records of installed games."""
    installed = {Path(os.path.realpath(folder)) for folder in box.installs().values()}
    # Every folder the launcher writes: its config, data and cache folders, and the install folders.
    places = [box.home / "config" / APP, box.local_dir, box.home / "cache" / APP] + scene.roots
    places += [folder for folder, _ in scene.mounts]
    places += [Path(os.path.realpath(folder)) for folder in box.installs().values()]
    found = set()
    for place in places:
        for folder, folders, files in os.walk(place):
            for name in folders + files:
                path = Path(folder, name)
                if not LAUNCHER_WORK_NAME.fullmatch(name):
                    continue
                if name in GAME_RECORD_NAMES and Path(folder) in installed:
                    continue
                # An install folder keeps its work folders while it holds games: what is in them counts.
                if name in STANDING_FOLDERS and Path(folder) in scene.roots and path.is_dir():
                    found.update(str(inside.relative_to(box.dir)) for inside in path.iterdir())
                    continue
                found.add(str(path.relative_to(box.dir)))
    return sorted(found)


def sweep_report_text(report, answer):
    if not report:
        return str(answer)
    bad = report.get("bad", [])
    return f"ok {report.get('ok')}, {report.get('bad_count')} bad: {', '.join(bad[:3])}{' ...' if len(bad) > 3 else ''}"


def sweep_check_start(box, scene, host):
    """A new host: bootstrap, verify and Play agree with the disk. Gives whether the game is
    shown installed and verifies."""
    slug = scene.slug
    start = box.run([("bootstrap", {}), ("verify_game", {"slug": slug}), ("play_game", {"slug": slug})])
    answers = start.answers()
    expect(len(answers) == 3 and "ok" in answers[0], f"the start answered {answers}")
    shown = [entry for entry in answers[0]["ok"]["installed"] if entry["slug"] == slug]
    report = answers[1].get("ok")
    verified = bool(report and report.get("ok") is True)
    # A Repair cut short may leave the damage the user had, and no more: nothing to flag then.
    as_before = bool(scene.damaged and report) and report.get("bad_count") == len(report.get("bad", [])) and \
        set(report.get("bad", [])) <= scene.damaged
    if shown and not verified and not as_before:
        flagged = slug in answers[0]["ok"].get("needs_repair", [])
        expect(flagged, f"shown installed, verify answered {sweep_report_text(report, answers[1])}, "
                        f"and not flagged for repair (Play answered {answers[2]})")
        refusal = answers[2].get("err", {})
        expect("epair" in str(refusal.get("message", "")), f"Play on a game that does not verify: {answers[2]}")
    if shown and verified:
        expect("ok" in answers[2], f"Play on a game that verifies: {answers[2]}")
    return bool(shown), verified, Path(answers[0]["ok"]["install_root"])


def sweep_answered_done(scene, host):
    if scene.kind in ("install", "download"):
        return bool(host.phases(scene.slug)) and host.phases(scene.slug)[-1] == "done"
    answers = host.answers()
    return bool(answers) and answers[0] == {"ok": None}


def sweep_expect_installed(box, scene, when):
    folder = box.installs().get(scene.slug)
    expect(folder, f"{when}: the game is not in installs.json")
    record_file = Path(folder) / ".tolvane.json"
    record = json.loads(record_file.read_text()) if record_file.exists() else None
    expect(record and record["build_id"] == scene.build_id, f"{when}: the record reads {record}")
    report, error = box.verify(scene.slug)
    expect(error is None and report.get("ok") is True, f"{when}: verify_game {report or error}")


def sweep_expect_build_files_gone(scene, when):
    """Behind a linked game folder, an uninstall that answered ok left none of the build's files."""
    if scene.linked_to:
        left = [name for name in scene.build_files if (scene.linked_to / name).exists()]
        expect(not left, f"{when}, but {len(left)} files of the game stay behind its link: {', '.join(left[:3])}")


def sweep_range_start(request):
    return int(re.fullmatch(r"bytes=(\d+)-", request["range"] or "bytes=0-").group(1))


def sweep_point(box, scene, point, fault):
    """One run of the operation cut at `point` by `fault` (none: the whole operation), then the
    user's next step, with the same checks. Gives where the fault landed."""
    trace = box.dir / "sweep.trace"
    requests_before = len(box.store.file_requests(scene.slug))
    host = box.run(scene.calls, expect_code=None, wrapper=cut_points.wrapper(trace, point, fault))
    landed = cut_points.landings(trace, point, fault) if point else []
    where = "; ".join(str(call) for call in landed) or "not reached"
    box.sweep_cut = where
    if point and not landed:
        return where
    # An error meant for a file that hit the host's own output first loses its answers: no point.
    if fault != "kill" and any(call.name in cut_points.ON_A_DESCRIPTOR and not call.changes_disk for call in landed):
        return "not reached"
    if fault == "kill":
        expect(host.code == KILLED, f"the host was not killed at {where} (exit {host.code})")
    else:
        expect(host.code == 0, f"the host ended with {host.code}: {host.err[-300:]}")
    done = host.code == 0 and sweep_answered_done(scene, host)
    sweep_user_files_kept(scene, "after the cut")

    # What a new start shows.
    shown, verified, root = sweep_check_start(box, scene, host)
    if done and scene.kind == "install":
        expect(shown and verified, f"answered done, but the next start shows it installed {shown}, verified {verified}")
        sweep_expect_installed(box, scene, "answered done")
    if done and scene.kind == "uninstall":
        expect(not shown and scene.slug not in box.installs(), "answered ok, but the game is still installed")
        expect(not box.game_dir(scene.slug).exists() and not box.game_dir(scene.slug).is_symlink(),
               "answered ok, but the game's folder is still there")
        sweep_expect_build_files_gone(scene, "answered ok")

    # The user's next step.
    slug = scene.slug
    if scene.kind == "uninstall":
        if shown or slug in box.installs():
            next_host = box.run([("uninstall_game", {"slug": slug})])
            expect(next_host.answers() == [{"ok": None}], f"the next uninstall answered {next_host.answers()}")
        expect(slug not in box.installs(), "the game is still in installs.json after the uninstall")
        expect(not box.game_dir(slug).exists() and not box.game_dir(slug).is_symlink(),
               "the game's folder outlived the uninstall")
        sweep_expect_build_files_gone(scene, "after the next uninstall")
    record_file = Path(box.installs().get(slug, box.dir / "none")) / ".tolvane.json"
    record = json.loads(record_file.read_text()) if record_file.exists() else None
    whole = shown and verified and record and record["build_id"] == scene.build_id
    force = scene.force or (shown and not verified)
    if force or not whole:
        install = box.run([("install_game", {"slug": slug, "force": True} if force else {"slug": slug})])
        expect(install.phases(slug) and install.phases(slug)[-1] == "done",
               f"the next {'repair' if force else 'install'}: {install.last_progress(slug)}")
    if scene.resumed_from and not whole:
        # The store logs a request once its answer is sent, which may be after the host ended.
        def last_request():
            finishing = [r for r in box.store.file_requests(slug)[requests_before:]
                         if r["status"] in (200, 206) and r["sent"] and r["sent"] + sweep_range_start(r) == scene.size]
            return finishing[-1] if finishing else None
        deadline_wait(last_request, HANG_GUARD, "the download's last request in the store's log")
        expect(sweep_range_start(last_request()) == scene.resumed_from,
               f"the kept download was not resumed: {last_request()}")
    sweep_expect_installed(box, scene, "after the next step")
    if scene.kind == "folder":
        # Into the install folder the start named: the new one once the change took.
        expect(box.installs()[slug] == str(root / slug), f"installed in {box.installs()[slug]}, not in {root}")

    # One more start sweeps what it may; nothing of the launcher's is left after that.
    box.run([("bootstrap", {})])
    sweep_user_files_kept(scene, "after the next step")
    left = sweep_leftovers(box, scene)
    expect(not left, f"left after the next step: {left}")
    return where


@case
def repair_keeps_a_save_whose_folder_fails_in_staging(box):
    """A Repair (or update) links the game's own files into the staging folder before the folders
    are exchanged. When the folder of a save cannot be made there (EIO, ENOSPC), the save is not in
    the staging folder: the build goes in file by file instead, and the save stays."""
    for error in ("EIO", "ENOSPC"):
        slug = f"saved-{error.lower()}"
        box.add_zip_game(slug, the_game("2.0.0"), 502, "2.0.0")
        box.install(slug)
        game = box.game_dir(slug)
        (game / "saves").mkdir()
        (game / "saves" / "slot1.sav").write_bytes(b"precious")
        (game / "data" / "common.pak").write_bytes(b"damaged")
        staged_saves = box.root / ".staging" / f"{slug}-502" / "saves"
        host = box.install(slug, force=True, wrapper=["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(staged_saves),
                                                      "-e", f"inject=mkdir:error={error}"])
        save = game / "saves" / "slot1.sav"
        expect(save.is_file() and save.read_bytes() == b"precious", f"{error}: the save was lost")
        expect(host.phases(slug)[-1] == "done", f"{error}: the repair: {host.last_progress(slug)}")
        box.expect_installed_whole(slug, 502)


def sweep_case(operation, prepare):
    def run(box):
        if os.geteuid() != 0:
            return cannot_run(box, "the second disks are tmpfs mounts, which need root")
        options = box.suite.sweep
        try:
            scene = prepare(box)
            state = SweepState(box, scene)
            state.restore()
            try:
                sweep_point(box, scene, None, None)
            except CaseFailure as error:
                raise CaseFailure(f"without a fault: {error}")
            calls = cut_points.read_trace(box.dir / "sweep.trace")
            count = options.points or (SWEEP_FULL_POINTS if options.mode == "full" else SWEEP_SAMPLE_POINTS)
            ends = (SWEEP_FULL_ENDS, SWEEP_FULL_CLASS_ENDS) if options.mode == "full" else \
                (SWEEP_SAMPLE_ENDS, SWEEP_SAMPLE_CLASS_ENDS)
            points = cut_points.spread_points(calls, count, *ends)
            if options.point:
                picked = [(p, f) for o, f, p in options.point if o == operation]
            else:
                picked = [(point, fault) for fault in cut_points.FAULTS for point in points]
            failures, missed, known = [], 0, 0
            for point, fault in picked:
                state.restore()
                rerun = (f"python3 tests/fault/run_faults.py --build build --sweep-point "
                         f"{operation}/{fault}/{point}")
                box.sweep_cut = "not reached"
                try:
                    where = sweep_point(box, scene, point, fault)
                    missed += where == "not reached"
                except CaseFailure as error:
                    failure = f"{error} (cut at {box.sweep_cut})"
                    cause = known_sweep_fault(operation, failure)
                    line = f"{operation} {fault} {point}: {failure}" + (f" [known: {cause}]" if cause else "")
                    if cause and options.mode == "sample" and not options.point:
                        known += 1
                        print(f"  KNOWN POINT {line}\n    rerun: {rerun}", flush=True)
                        continue
                    failures.append(line)
                    print(f"  FAIL POINT {line}\n    rerun: {rerun}", flush=True)
            box.suite.sweep_counts[operation] = (len(picked), len(failures), missed)
            expect(not failures, f"{len(failures)} of {len(picked)} points failed")
            note = f"{len(picked)} points of {len(calls)} calls"
            return note + (f", {missed} not reached" if missed else "") + (f", {known} known to fail" if known else "")
        finally:
            unmount_under(box.dir)

    run.__name__ = f"cut_points_of_{operation}"
    run.__doc__ = f"{operation} cut at evenly spread calls that change the disk, then the user's next step."
    return run


for _operation, _prepare in SWEEP_OPERATIONS:
    case(sweep_case(_operation, _prepare))


# ---------------------------------------------------------------- games that outlive their start script

# The real game, a program of the game folder: it writes its pid to $HOME/game.pid and runs 20
# rounds of 0.05 s at least (a second played, whatever the machine's speed), then until $HOME/stop
# appears. Its three loops of short-lived children add their count of rounds to $HOME/rounds.
CHURNING_GAME = (b'#!/bin/sh\necho $$ > "$HOME/game.pid"\n'
                 b'for loop in 1 2 3; do (i=0; while [ $i -lt 20 ] || { ' + not_told(b"stop") + b'; }; '
                 b'do sleep 0.05; i=$((i+1)); done; echo $i >> "$HOME/rounds") & done\nwait\n')
PYTHON_GAME = (b'import os, pathlib, time\nhome = pathlib.Path(os.environ["HOME"])\n'
               b'(home / "game.pid").write_text(str(os.getpid()))\n'
               b'rounds = 0\nwhile rounds < 20 or (home.is_dir() and not (home / "stop").exists()):\n'
               b'    time.sleep(0.05)\n    rounds += 1\n')
# How a start script hands over to the real game: (row, start script, the game's other files,
# the name the refusal gives the real game, whether it churns).
HANDOVERS = [
    ("background", b'"$(dirname "$0")/real-game" &\nexit 0\n', {"bin/real-game": CHURNING_GAME}, "real-game", True),
    ("exec", b'exec "$(dirname "$0")/real-game"\n', {"bin/real-game": CHURNING_GAME}, "real-game", True),
    ("interpreter", b'cd "$(dirname "$0")/../lib"\npython3 main.py &\nexit 0\n', {"lib/main.py": PYTHON_GAME},
     "python3", False),
]


class HostReader:
    """The lines of a started host, read as they come while it goes on running."""

    def __init__(self, process):
        self.process, self.lines, self.pending = process, [], b""

    def answers_until(self, count, seconds=HOST_TIME_LIMIT):
        end = time.monotonic() + seconds
        while sum(1 for line in self.lines if "ok" in line or "err" in line) < count:
            left = end - time.monotonic()
            expect(left > 0 and select.select([self.process.stdout], [], [], left)[0], "the host did not answer")
            piece = os.read(self.process.stdout.fileno(), 65536)
            expect(piece, "the host ended before it answered")
            self.pending += piece
            *complete, self.pending = self.pending.split(b"\n")
            self.lines += [json.loads(line) for line in complete if line.strip()]
        return [line for line in self.lines if "ok" in line or "err" in line]

    def finish(self):
        rest, _ = self.process.communicate(timeout=HOST_TIME_LIMIT + 30)
        host = Host(self.process.returncode, (self.pending + rest).decode(), "")
        host.lines = self.lines + host.lines
        return host


def refusal_naming(name, title):
    return re.compile(rf"Close the game first: {re.escape(name)} \(([0-9]+)\) is still running from {title}")


def game_handed_over_by_its_start_script(row, script_tail, files, name, churns):
    def run(box):
        """The start script hands over to the real game (in the background, by exec, or to an
        interpreter running a file of the game) and ends. While the real game runs, a second host
        on the same home, started before the game, refuses to uninstall, update or start it, naming
        the real game; the launcher that started it looks through /proc a few times only, however
        many children the game runs; its play time covers the real game; once that ends, the
        uninstall goes through."""
        start = b'#!/bin/sh\necho $$ > "$HOME/script.pid"\n' + script_tail
        box.add_zip_game("starter", {"bin/game": start, **files}, 770, "1.0.0")
        box.install("starter")
        box.add_zip_game("starter", {"bin/game": start, **files, "data/new.pak": b"2"}, 771, "2.0.0")
        home = box.home / "home"
        go_on = box.dir / "go-on"
        go_on.touch()
        processes = []
        try:
            second = subprocess.Popen(box.host_command([
                ("bootstrap", {}), ("host_wait", {"until_missing": [str(go_on)]}),
                ("uninstall_game", {"slug": "starter"}), ("install_game", {"slug": "starter"}),
                ("play_game", {"slug": "starter"})]), env=box.environment(), stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL)
            processes.append(second)
            other = HostReader(second)
            other.answers_until(1)
            command = box.host_command([("play_game", {"slug": "starter"})])
            first = subprocess.Popen(command[:1] + ["--count-scans"] + command[1:], env=box.environment(),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            processes.append(first)
            for pid_file in ("script.pid", "game.pid"):
                deadline_wait(lambda: (home / pid_file).exists() and (home / pid_file).read_text().strip(), HANG_GUARD,
                              pid_file)
            started = time.monotonic()  # the game started before this
            script, game = int((home / "script.pid").read_text()), int((home / "game.pid").read_text())
            if script != game:
                deadline_wait(lambda: not process_runs(script), HANG_GUARD, "the start script to end")
            expect(process_runs(game) and first.poll() is None, "the game or its launcher ended with the start script")
            go_on.unlink()
            answers = other.answers_until(4)
            expect(process_runs(game), "the game ended before the second host's calls")
            played = time.monotonic() - started
            (home / "stop").touch()
            first_host = HostReader(first).finish()
            second_host = other.finish()
        finally:
            (home / "stop").touch()
            for process in processes:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        named = refusal_naming(name, "Starter")
        refusals = [answer.get("err", {}) for answer in answers[1:3]]
        expect(all(r.get("code") == "game_running" and named.fullmatch(r.get("message", "")) for r in refusals),
               f"uninstall and update answered {refusals}")
        expect(answers[3] == {"err": {"code": "already_running", "message": "The game is already running",
                                      "status": 0}}, f"play answered {answers[3]}")
        ended = first_host.events("game://running", "starter")
        expect(len(ended) == 2 and ended[1]["running"] is False and ended[1]["seconds"] >= int(played),
               f"game://running of the starting host: {ended} after {played:.1f} s")
        queued_file = box.local_dir / "pending-playtime.json"
        queued = json.loads(queued_file.read_text()) if queued_file.exists() else {}
        expect(queued == {"starter": ended[1]["seconds"]}, f"play time queued: {queued}, game://running {ended}")
        seen = second_host.events("game://running", "starter")
        expect(seen == [{"running": True, "slug": "starter"}, {"running": False, "seconds": 0, "slug": "starter"}],
               f"game://running of the second host: {seen}")
        expect(not process_runs(game), "a host ended before the game")
        records = box.local_dir / "running-games"
        expect(not records.exists() or not any(records.iterdir()), "a record of the ended game was left")
        scans = [line["process_scans"] for line in first_host.lines if "process_scans" in line]
        expect(len(scans) == 1, f"the starting host told no count of its looks: {first_host.lines[-3:]}")
        note = f"{ended[1]['seconds']} s played, {scans[0]} looks through /proc"
        if churns:
            # The watch looks once at the game's start, then again only once every process of its
            # last look has ended. Until the game ends, each look finds one of the processes that keep
            # it running (the start script, the real game, which is the script itself after an exec,
            # and its three loops), and none of them is found by two looks: so at most one look for
            # each, and one that finds none, however the short children's ends fall in time.
            keepers = len({script, game}) + 3
            children = sum(int(n) for n in (home / "rounds").read_text().split())
            expect(children >= 60 and scans[0] <= keepers + 1,
                   f"{scans[0]} looks for {keepers} processes keeping the game running and {children} children's ends")
            note += f" for {children} children's ends"
        box.expect_installed_whole("starter", 770)
        host = box.run([("uninstall_game", {"slug": "starter"})])
        expect(host.answers() == [{"ok": None}], f"uninstall after the game ended answered {host.answers()}")
        box.expect_not_installed("starter")
        return note

    run.__name__ = "game_left_running_by_its_start_script" + ("" if row == "background" else f"_{row}")
    return run


for _handover in HANDOVERS:
    case(game_handed_over_by_its_start_script(*_handover))


# A game that starts a helper using none of its files, in the background as it is, in a session
# of its own or immune to hangups, plays a second and runs until $HOME/stop appears. The helper
# adds its pid to $HOME/helper.pid and runs until $HOME/helper-stop appears.
HELPER_SHAPES = [("background", b""), ("setsid", b"setsid "), ("nohup", b"nohup ")]


def game_with_a_helper_of_its_own(shape, prefix):
    def run(box):
        """The game ends while its helper runs on: the session ends with the game (its play
        time queued), Play starts the game again and uninstall goes through, the helper still running."""
        game = (b'#!/bin/sh\necho $$ > "$HOME/game.pid"\n' + prefix +
                b'sh -c \'echo $$ >> "$HOME/helper.pid"; while ' + not_told(b"helper-stop") +
                b'; do sleep 0.05; done\' > /dev/null 2>&1 &\n'
                b'sleep 1\nwhile ' + not_told(b"stop") + b'; do sleep 0.05; done\n')
        box.add_zip_game("helped", {"bin/game": game}, 780)
        box.install("helped")
        home = box.home / "home"
        helpers = home / "helper.pid"
        try:
            first = box.start([("play_game", {"slug": "helped"})], keep_output=True)
            for pid_file in (home / "game.pid", helpers):
                deadline_wait(lambda: pid_file.exists() and pid_file.read_text().strip(), HANG_GUARD, pid_file.name)
            helper = int(helpers.read_text().split()[0])
            (home / "stop").touch()
            out, _ = first.communicate(timeout=HOST_TIME_LIMIT + 30)
            expect(process_runs(helper), "the helper ended with the game")
            ended = Host(first.returncode, out, "").events("game://running", "helped")
            expect(len(ended) == 2 and ended[1]["seconds"] >= 1, f"game://running: {ended}")
            queued = json.loads((box.local_dir / "pending-playtime.json").read_text())
            expect(queued == {"helped": ended[1]["seconds"]}, f"play time queued: {queued}")
            again = box.run([("play_game", {"slug": "helped"})])
            expect(again.answers() == [{"ok": None}], f"Play after the game ended answered {again.answers()}")
            gone = box.run([("uninstall_game", {"slug": "helped"})])
            expect(gone.answers() == [{"ok": None}], f"uninstall answered {gone.answers()}")
            expect(process_runs(helper), "the helper ended before the uninstall")
            box.expect_not_installed("helped")
        finally:
            (home / "helper-stop").touch()
            (home / "stop").touch()
            if helpers.exists():
                for pid in helpers.read_text().split():
                    deadline_wait(lambda: not process_runs(int(pid)), HANG_GUARD, "a helper to end")
        return f"{ended[1]['seconds']} s played"

    run.__name__ = f"game_ended_while_its_helper_runs_{shape}"
    return run


for _shape, _prefix in HELPER_SHAPES:
    case(game_with_a_helper_of_its_own(_shape, _prefix))


# ---------------------------------------------------------------- running


class Suite:
    def __init__(self, build, source, keep):
        self.build = build
        self.source = source
        self.keep = keep
        self.host_program = build / "tolvane-headless"
        self.store_program = Path(os.environ.get("TOLVANE_FAULT_STORE", build / "tolvane-sample-store"))
        self.work = Path(tempfile.mkdtemp(prefix="tolvane-fault-"))
        # Where the corpus's absolute links point: nothing may appear in it.
        self.outside = self.work / "outside-absolute"
        self.outside.mkdir()
        # What was skipped as the switch allows, for the summary.
        self.skipped = []


# ---------------------------------------------------------------- disks that go away, copies, pause races


def loop_disk(box, name):
    """An ext4 file system in a sparse file (room beyond what the installer leaves free),
    mounted on an empty folder of the case: a USB disk."""
    image, point = box.dir / f"{name}.img", box.dir / name
    with open(image, "wb") as disk:
        disk.truncate(512 * 1024 * 1024)
    subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True, capture_output=True)
    point.mkdir()
    subprocess.run(["mount", "-o", "loop", str(image), str(point)], check=True)
    return point


@contextlib.contextmanager
def loop_disk_rows(box, rows, name):
    """The rows of a case that mounts loop disks: the game's files, and (row, where, slug) for
    each row; every disk the rows mounted is unmounted after them."""
    files = {"bin/game": b"#!/bin/sh\n", "data/a.pak": pattern_bytes(20_000, name)}
    try:
        yield files, [(row, where, f"{name}-{row}") for row, where in enumerate(rows)]
    finally:
        unmount_under(box.dir)


# Where the game lies on the disk: its folder moved there and linked back, or the install folder there.
UNPLUGGED_ROWS = ("game folder linked to the disk", "install folder on the disk")


@case
def game_on_a_disk_that_is_not_connected(box):
    """The disk holding a game is unplugged, while a launcher runs and before one starts: verify,
    Play, install, update and Repair each answer that the disk isn't connected, naming the game's
    folder; the game stays in installs.json (and in the running launcher's library, listed as on a
    disk not connected), nothing is made at the bare mount point, and once the disk is back the
    game is whole."""
    if os.geteuid() != 0:
        return cannot_run(box, "a loop mount needs root")
    with loop_disk_rows(box, UNPLUGGED_ROWS, "usb") as (files, rows):
        for row, where, slug in rows:
            disk = loop_disk(box, f"usb{row}")
            if where == "install folder on the disk":
                set_install_dir(box, disk / "Games")
            box.add_zip_game(slug, files, 740 + row)
            first = box.install(slug)
            expect(first.phases(slug)[-1] == "done", f"{where}: first install {first.last_progress(slug)}")
            folder = box.installs()[slug]
            # A game folder linked onto the disk is named where it leads.
            part = folder
            if where == "game folder linked to the disk":
                part = str(move_game_behind_a_link(box, slug, disk))
            box.add_zip_game(slug, files, 750 + row, "2.0.0")
            box.add_zip_game(f"other-{row}", files, 760 + row)
            gone = box.dir / f"unplugged-{row}"
            gone.touch()
            calls = [("verify_game", {"slug": slug}), ("play_game", {"slug": slug}),
                     ("install_game", {"slug": slug}), ("install_game", {"slug": slug, "force": True})]
            # While a launcher runs, then at a fresh start.
            process = subprocess.Popen(box.host_command([("bootstrap", {}), ("host_wait", {"until_missing": [str(gone)]})]
                                                        + calls + [("bootstrap", {})]),
                                       env=box.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            lines, pending = read_answers(process, 1, HOST_TIME_LIMIT)
            # The launcher's start-up sweep may still hold the disk's install folder open a moment.
            deadline_wait(lambda: subprocess.run(["umount", str(disk)], capture_output=True).returncode == 0,
                          HANG_GUARD, "the disk to unmount")
            gone.unlink()
            rest, _ = process.communicate(timeout=HOST_TIME_LIMIT + 30)
            running = Host(process.returncode, (pending + rest).decode(), "")
            running.lines = lines + running.lines
            fresh = box.run(calls + [("install_game", {"slug": f"other-{row}"})])
            for label, host, answers in (("running", running, running.answers()[1:-1]),
                                         ("fresh start", fresh, fresh.answers()[:-1])):
                expect(len(answers) == len(calls), f"{where}, {label}: answers {answers}")
                for (call, args), answer in zip(calls, answers):
                    error = answer.get("err") or {}
                    expect(error.get("code") == "disk_not_connected" and error.get("message", "").startswith(
                        "The disk that holds ") and error["message"].endswith(f" isn't connected: {part}"),
                           f"{where}, {label}: {call} {args} answered {answer}")
                expect(not host.events("game://uninstalled") and not host.events("dl://progress", slug),
                       f"{where}, {label}: something was queued or removed")
            snapshot = running.answers()[-1]["ok"]
            expect(slug in [g["slug"] for g in snapshot["installed"]], f"{where}: the running launcher's library lost the game")
            expect([g["slug"] for g in snapshot["disk_not_connected"]] == [slug] and
                   snapshot["disk_not_connected"][0]["dir"] == folder, f"{where}: {snapshot['disk_not_connected']}")
            other = fresh.answers()[-1]
            if where == "install folder on the disk":
                wanted = f"The disk that holds the install folder isn't connected: {disk / 'Games'}"
                expect(other.get("err", {}).get("message") == wanted, f"{where}: another game's install {other}")
            else:
                # The install folder itself is on a disk that is there.
                expect(fresh.phases(f"other-{row}")[-1:] == ["done"], f"{where}: another game's install {other}")
            expect(box.installs().get(slug) == folder, f"{where}: installs.json {box.installs()}")
            expect(not any(disk.iterdir()), f"{where}: made at the bare mount point: {list(disk.iterdir())}")
            subprocess.run(["mount", "-o", "loop", str(box.dir / f"usb{row}.img"), str(disk)], check=True)
            expect_tree_kept(Path(folder), files)
            report, error = box.verify(slug)
            expect(error is None and report.get("ok") is True, f"{where}: back again, verify {report or error}")
            set_install_dir(box, box.root)


def forgotten_answer(host, slug, title, path):
    """The uninstall's answer for a game whose disk isn't connected, and its event."""
    answer = host.answers()[0]
    wanted = {"forgotten": True,
              "message": f"{title} is removed from your games; its files stay on the disk that isn't connected: {path}"}
    expect(answer.get("ok") == wanted, f"uninstall of {slug} answered {answer}")
    expect(host.events("game://uninstalled", slug), f"{slug}: no game://uninstalled")


DISK_ROWS = ("default install folder removed by hand", "~/Games/Tolvane removed, ~/Games left empty",
             "install folder is the disk's mount point, unplugged", "stick lost for good, its mount point removed",
             "data/ linked to a second disk, unplugged", "recorded before disks were, then unplugged")


@case
def where_a_games_disk_is_told_from_the_mounts(box):
    """A game folder removed by hand is told from one on a disk unplugged, by the mount table
    recorded at install: removed by hand, uninstall answers null and install makes it again;
    unplugged (the install folder's own disk, a stick whose mount point is gone, a linked data/
    folder's disk, or a record from before disks were recorded, filled in at the next start), the
    game is listed as on a disk not connected, uninstall forgets it saying where its files stay,
    nothing is written at the bare mount point, and it installs again elsewhere. On FUSE sticks
    (exFAT, NTFS, FAT32) the disk is known by its own volume id: another stick of the same label
    at its mount point leaves the game "Disk not connected" (Play, Verify, Install and Repair say
    so, nothing is written onto the other stick, uninstall forgets it) and the original, back at
    that folder or another, holds the game again; a data/ or a whole game folder moved onto a
    stick after the install and linked back, then unplugged, is named where the link leads; a
    stick pulled without unmount (its FUSE program killed) is not connected to verify and Play."""
    if os.geteuid() != 0:
        return cannot_run(box, "a loop mount needs root")
    with loop_disk_rows(box, DISK_ROWS, "disk") as (files, rows):
        for row, where, slug in rows:
            box.add_zip_game(slug, files, 780 + row)
            install_folder = box.root
            disk = None
            if where.startswith("~/Games"):
                install_folder = box.home / "home" / "Games" / "Tolvane"
            elif where.startswith(("install folder is", "stick", "recorded")):
                disk = loop_disk(box, f"disk{row}")
                install_folder = disk if where.startswith("install folder is") else disk / "Games"
            set_install_dir(box, install_folder)
            first = box.install(slug)
            expect(first.phases(slug)[-1] == "done", f"{where}: install {first.last_progress(slug)}")
            folder = install_folder / slug
            expect(box.installs().get(slug) == str(folder), f"{where}: installs.json {box.installs()}")
            part = folder
            if where.startswith("data/"):
                disk = loop_disk(box, f"disk{row}")
                part = disk / f"{slug}-data"
                shutil.move(str(folder / "data"), str(part))
                (folder / "data").symlink_to(part)
                # An update records where the user's link leads.
                box.add_zip_game(slug, files, 790 + row, "2.0.0")
                update = box.install(slug)
                expect(update.phases(slug)[-1] == "done", f"{where}: update {update.last_progress(slug)}")
            if where.startswith("recorded"):
                # As an older launcher left it: no disks recorded; the next start, disk there, finds them.
                (box.local_dir / "game-disks.json").unlink()
                box.run([("bootstrap", {})])
                recorded = json.loads((box.local_dir / "game-disks.json").read_text())["games"].get(slug, {})
                expect(recorded.get("dir") == str(folder) and recorded.get("disk", {}).get("mount_point") == str(disk)
                       and recorded["disk"].get("fs_type") == "ext4", f"{where}: recorded at start {recorded}")

            if disk is None:
                shutil.rmtree(install_folder)
                if where.startswith("~/Games"):
                    expect(not any(install_folder.parent.iterdir()), f"{where}: ~/Games is not empty")
                host = box.run([("bootstrap", {}), ("uninstall_game", {"slug": slug}), ("install_game", {"slug": slug})])
                expect(host.answers()[0]["ok"]["disk_not_connected"] == [], f"{where}: {host.answers()[0]}")
                expect(host.answers()[1] == {"ok": None} and host.events("game://uninstalled", slug),
                       f"{where}: uninstall {host.answers()[1]}")
                expect(host.phases(slug)[-1:] == ["done"], f"{where}: install again {host.answers()[2:]}")
                expect_tree_kept(folder, files)
                set_install_dir(box, box.root)
                continue

            subprocess.run(["umount", str(disk)], check=True)
            if where.startswith("stick"):
                disk.rmdir()
            other = f"other-disk-{row}"
            box.add_zip_game(other, files, 800 + row)
            # Its title kept where its record can't be read.
            title = slug.replace("-", " ").title()
            listed = box.run([("bootstrap", {})]).answers()[0]["ok"]["disk_not_connected"]
            # With what of it is away: the folder, or where its data/ link leads.
            expect(listed == [{"slug": slug, "title": title, "dir": str(folder), "part": str(part)}], f"{where}: listed {listed}")
            forgotten_answer(box.run([("uninstall_game", {"slug": slug})]), slug, title, part)
            expect(slug not in box.installs(), f"{where}: still in installs.json {box.installs()}")
            after = box.run([("bootstrap", {}), ("install_game", {"slug": other})])
            expect(after.answers()[0]["ok"]["disk_not_connected"] == [], f"{where}: still listed {after.answers()[0]}")
            if where.startswith("data/"):
                expect(after.phases(other)[-1:] == ["done"], f"{where}: another game's install {after.answers()[1]}")
            else:
                # The install folder's own disk is away: nothing goes onto its bare mount point.
                wanted = f"The disk that holds the install folder isn't connected: {install_folder}"
                expect(after.answers()[1].get("err", {}).get("message") == wanted, f"{where}: install {after.answers()[1]}")
                left = list(disk.iterdir()) if disk.exists() else []
                expect(not left, f"{where}: made at the bare mount point: {left}")
            # Installed again elsewhere.
            elsewhere = box.dir / f"elsewhere-{row}"
            set_install_dir(box, elsewhere)
            again = box.install(slug)
            expect(again.phases(slug)[-1:] == ["done"], f"{where}: install elsewhere {again.answers()}")
            expect(box.installs().get(slug) == str(elsewhere / slug), f"{where}: installs.json {box.installs()}")
            if not where.startswith("stick"):
                subprocess.run(["mount", "-o", "loop", str(box.dir / f"disk{row}.img"), str(disk)], check=True)
                expect_tree_kept(part, {"a.pak": files["data/a.pak"]} if where.startswith("data/") else files)
            set_install_dir(box, box.root)
    try:
        for number, kind in enumerate(STICK_KINDS):
            for row, how in enumerate(STICK_ROWS):
                STICK_ROW_STEPS[row](box, kind, f"{kind}-{row}", how, 900 + 10 * number + row)
    finally:
        unmount_under(box.dir)


# FUSE sticks as the desktop mounts them, from their device; what users do with them.
STICK_KINDS = ("exfat", "ntfs", "fat32")
STICK_ROWS = ("another stick of the same label at its mount point, then the original back",
              "data/ linked onto it after the install, unplugged",
              "game folder linked onto it after the install, unplugged before the next start",
              "pulled without unmount (its FUSE program killed), verified")
STICK_FILES = {"bin/game": b"#!/bin/sh\n", "data/a.pak": pattern_bytes(20_000, "stick")}


def new_stick(box, kind, name):
    """A fresh stick labelled STICK; one that can't be made or mounted fails the row naming it."""
    try:
        return disks.make_stick(kind, box.dir / f"{name}.img", "STICK")
    except disks.DiskUnavailable as error:
        raise CaseFailure(f"{kind} stick {name}: {error}") from error


def plug_stick(kind, image, point):
    try:
        return disks.plug(kind, image, point)
    except disks.DiskUnavailable as error:
        raise CaseFailure(f"{kind} stick {image.name} at {point}: {error}") from error


def stick_game(box, slug, build_id):
    box.add_zip_game(slug, STICK_FILES, build_id)
    return slug.replace("-", " ").title()


def installed_dirs(answer):
    return {game["slug"]: game["dir"] for game in answer["ok"]["installed"]}


def expect_disk_not_connected(label, answers, title, part):
    """Every answer is the refusal naming the game and where its files stay, never "not installed"."""
    wanted = f"The disk that holds {title} isn't connected: {part}"
    for answer in answers:
        error = answer.get("err") or {}
        expect(error.get("code") == "disk_not_connected" and error.get("message") == wanted,
               f"{label}: answered {answer}, not {wanted!r}")


def another_stick_of_the_same_label(box, kind, slug, how, build_id):
    title = stick_game(box, slug, build_id)
    first, other = new_stick(box, kind, f"{slug}-a"), new_stick(box, kind, f"{slug}-b")
    point = box.dir / "media" / slug / "STICK"
    plug_stick(kind, first, point)
    set_install_dir(box, point / "Games")
    expect(box.install(slug).phases(slug)[-1:] == ["done"], f"{kind}, {how}: install")
    folder = point / "Games" / slug
    disks.unplug(point)
    plug_stick(kind, other, point)
    on_other = names_in(point)
    calls = [("play_game", {"slug": slug}), ("verify_game", {"slug": slug}), ("install_game", {"slug": slug}),
             ("install_game", {"slug": slug, "force": True})]
    host = box.run([("bootstrap", {})] + calls)
    listed = host.answers()[0]["ok"]["disk_not_connected"]
    expect(listed == [{"slug": slug, "title": title, "dir": str(folder), "part": str(folder)}], f"{kind}, {how}: listed {listed}")
    expect_disk_not_connected(f"{kind}, {how}", host.answers()[1:], title, folder)
    expect(not host.events("dl://progress", slug), f"{kind}, {how}: a download was queued")
    expect(names_in(point) == on_other, f"{kind}, {how}: written onto the other stick: {names_in(point)}")
    # The original back at another folder (as the desktop names a second stick of one label), the
    # other still at its own: the game is there.
    elsewhere = point.with_name("STICK1")
    plug_stick(kind, first, elsewhere)
    host = box.run([("bootstrap", {}), ("verify_game", {"slug": slug})])
    boot, verify = host.answers()
    expect(installed_dirs(boot).get(slug) == str(elsewhere / "Games" / slug) and not boot["ok"]["disk_not_connected"],
           f"{kind}, {how}: back at {elsewhere}: {boot['ok']['installed']} {boot['ok']['disk_not_connected']}")
    expect(verify.get("ok", {}).get("ok") is True, f"{kind}, {how}: back at {elsewhere}, verify {verify}")
    # Then at its own folder again.
    disks.unplug(elsewhere)
    disks.unplug(point)
    plug_stick(kind, first, point)
    boot = box.run([("bootstrap", {})]).answers()[0]
    expect(installed_dirs(boot).get(slug) == str(folder), f"{kind}, {how}: back at {point}: {boot['ok']['installed']}")
    # The other stick there again: uninstall forgets the game, and its files stay on the original.
    disks.unplug(point)
    plug_stick(kind, other, point)
    forgotten_answer(box.run([("uninstall_game", {"slug": slug})]), slug, title, folder)
    expect(slug not in box.installs() and names_in(point) == on_other, f"{kind}, {how}: {box.installs()} {names_in(point)}")
    disks.unplug(point)
    plug_stick(kind, first, point)
    expect_tree_kept(folder, STICK_FILES)
    # Found again in the install folder, and removed for good.
    host = box.run([("bootstrap", {}), ("uninstall_game", {"slug": slug})])
    expect(installed_dirs(host.answers()[0]).get(slug) == str(folder) and host.answers()[1] == {"ok": None},
           f"{kind}, {how}: back once forgotten {host.answers()}")
    set_install_dir(box, box.root)
    disks.unplug(point)


def move_onto_a_stick(source, target):
    """Moves a folder onto a stick and links it back, copying bytes only (FAT keeps no modes)."""
    for path in sorted(source.rglob("*")):
        if path.is_dir():
            (target / path.relative_to(source)).mkdir(parents=True, exist_ok=True)
        else:
            (target / path.relative_to(source)).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, target / path.relative_to(source))
    shutil.rmtree(source)
    source.symlink_to(target)
    return target


def part_linked_onto_a_stick(box, kind, slug, how, build_id):
    """data/, or the whole game folder, moved onto a stick after the install and linked back."""
    title = stick_game(box, slug, build_id)
    expect(box.install(slug).phases(slug)[-1:] == ["done"], f"{kind}, {how}: install")
    stick = new_stick(box, kind, slug)
    point = box.dir / "media" / slug / "STICK"
    plug_stick(kind, stick, point)
    folder = box.game_dir(slug)
    if how.startswith("data/"):
        part = move_onto_a_stick(folder / "data", point / f"{slug}-data")
        # A start with the stick in finds the link where it leads.
        box.run([("bootstrap", {})])
        links = json.loads((box.local_dir / "game-disks.json").read_text())["games"][slug]["links"]
        expect([(link["path"], link["target"]) for link in links] == [("data", str(part))] and links[0]["disk"]["volume"],
               f"{kind}, {how}: recorded links {links}")
        kept = {"a.pak": STICK_FILES["data/a.pak"]}
    else:
        part = move_onto_a_stick(folder, point / slug)
        (part / "saves").mkdir()
        (part / "saves" / "slot1.sav").write_bytes(b"precious")
        kept = {**STICK_FILES, "saves/slot1.sav": b"precious"}
    disks.unplug(point)
    calls = [("play_game", {"slug": slug}), ("verify_game", {"slug": slug}),
             ("install_game", {"slug": slug, "force": True})]
    host = box.run([("bootstrap", {})] + calls)
    listed = host.answers()[0]["ok"]["disk_not_connected"]
    expect(listed == [{"slug": slug, "title": title, "dir": str(folder), "part": str(part)}], f"{kind}, {how}: listed {listed}")
    expect_disk_not_connected(f"{kind}, {how}", host.answers()[1:], title, part)
    forgotten_answer(box.run([("uninstall_game", {"slug": slug})]), slug, title, part)
    expect(slug not in box.installs(), f"{kind}, {how}: still in installs.json {box.installs()}")
    expect((folder if how.startswith("game folder") else folder / "data").is_symlink(), f"{kind}, {how}: the link went")
    plug_stick(kind, stick, point)
    expect_tree_kept(part, kept)
    if how.startswith("game folder"):
        # Its folder is in the install folder again: found, with its saves.
        host = box.run([("bootstrap", {}), ("verify_game", {"slug": slug}), ("uninstall_game", {"slug": slug})])
        boot, verify, uninstall = host.answers()
        expect(slug in installed_dirs(boot) and verify.get("ok", {}).get("ok") is True and uninstall == {"ok": None},
               f"{kind}, {how}: plugged back {host.answers()}")
    disks.unplug(point)


def pulled_without_unmount(box, kind, slug, how, build_id):
    title = stick_game(box, slug, build_id)
    stick = new_stick(box, kind, slug)
    point = box.dir / "media" / slug / "STICK"
    plug_stick(kind, stick, point)
    set_install_dir(box, point / "Games")
    expect(box.install(slug).phases(slug)[-1:] == ["done"], f"{kind}, {how}: install")
    folder = point / "Games" / slug
    held = box.dir / f"held-{slug}"
    held.touch()
    calls = [("verify_game", {"slug": slug}), ("play_game", {"slug": slug})]
    # Pulled while a launcher runs, then at a fresh start; the mount stays in the table.
    process = subprocess.Popen(box.host_command([("bootstrap", {}), ("host_wait", {"until_missing": [str(held)]})] + calls),
                               env=box.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines, pending = read_answers(process, 1, HOST_TIME_LIMIT)
    try:
        os.kill(disks.fuse_program(point), signal.SIGKILL)
    except disks.DiskUnavailable as error:
        raise CaseFailure(f"{kind}, {how}: {error}") from error

    def gone():
        try:
            os.stat(point)
        except OSError as error:
            return error.errno == errno.ENOTCONN
        return False

    deadline_wait(gone, HOST_TIME_LIMIT, f"{point} to answer ENOTCONN")
    held.unlink()
    rest, _ = process.communicate(timeout=HOST_TIME_LIMIT + 30)
    running = Host(process.returncode, (pending + rest).decode(), "")
    running.lines = lines + running.lines
    fresh = box.run(calls)
    for label, host in (("running", running), ("fresh start", fresh)):
        expect_disk_not_connected(f"{kind}, {how}, {label}", host.answers()[-2:], title, folder)
    # The mount of a FUSE program gone answers ENOTCONN, to the tools that look before they unmount too.
    if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", str(point)], check=True)
    disks.unplug(point)
    plug_stick(kind, stick, point)
    report, error = box.verify(slug)
    expect(error is None and report.get("ok") is True, f"{kind}, {how}: plugged back, verify {report or error}")
    expect(box.run([("uninstall_game", {"slug": slug})]).answers() == [{"ok": None}], f"{kind}, {how}: uninstall")
    set_install_dir(box, box.root)
    disks.unplug(point)


STICK_ROW_STEPS = (another_stick_of_the_same_label, part_linked_onto_a_stick, part_linked_onto_a_stick,
                   pulled_without_unmount)


@case
def pause_then_install_or_resume_at_once(box):
    """A download stalled halfway is paused, and at once, while the pause is still stopping it,
    resumed or installed again: the later command wins. The job is not left paused, no "paused"
    report follows the command's "queued", and the game installs whole."""
    for row, second in enumerate(("dl_resume", "install_game")):
        slug = f"racing-{row}"
        build = big_game(box, slug, 770 + row)
        box.store.fault(slug, "stall_body")
        paused = box.dir / f"pause-{row}"
        paused.touch()
        process = subprocess.Popen(box.host_command([("install_game", {"slug": slug}),
                                                     ("host_wait", {"until_missing": [str(paused)]}),
                                                     ("dl_pause", {"slug": slug}), (second, {"slug": slug})]),
                                   env=box.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        part = box.partial_of(slug, build["id"])
        # Paused once the body stalls (the part file trails by its 1 MiB write buffer), so the
        # download notices the pause only at its next check.
        deadline_wait(lambda: part.exists() and part.stat().st_size >= build["size"] // 2 - (1 << 20), HANG_GUARD,
                      "the download to stall halfway")
        paused.unlink()
        lines, pending = read_answers(process, 3, HOST_TIME_LIMIT)
        box.store.fault(slug, "none")
        rest, _ = process.communicate(timeout=HOST_TIME_LIMIT + 30)
        host = Host(process.returncode, (pending + rest).decode(), "")
        host.lines = lines + host.lines
        phases = host.phases(slug)
        after = phases[len(phases) - 1 - phases[::-1].index("queued"):]
        expect("paused" in phases and "paused" not in after and phases[-1] == "done", f"{second}: phases {phases}")
        box.expect_installed_whole(slug, build["id"])


def joined_strace_calls(trace_file):
    """(thread, call) of an strace -f -o file, a call split by another thread's joined again."""
    started = {}
    for line in Path(trace_file).read_text().splitlines():
        parts = line.split(None, 1)
        if len(parts) < 2:
            continue
        thread, call = parts
        if call.endswith("<unfinished ...>"):
            started[thread] = call[: -len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", call)
        if resumed:
            call = started.pop(thread, "") + resumed.group(1)
        yield thread, call


def files_linked_into(trace_file, folder):
    """Every file an unnamed file was linked into `folder` (or below) as: its path, whether the
    unnamed file was flushed before, and whether the folder that names it was flushed after."""
    flushed, linked = {}, []
    for _, call in joined_strace_calls(trace_file):
        if re.match(r"openat\(.*O_TMPFILE.*\)\s+= (\d+)", call):
            flushed[re.search(r"= (\d+)", call).group(1)] = False
        sync = re.match(r"f(?:data)?sync\((\d+)<([^>]*)>(?:\(deleted\))?\)\s+= 0$", call)
        if sync:
            if sync.group(1) in flushed:
                flushed[sync.group(1)] = True
            for entry in linked:
                if os.path.dirname(entry[0]) == sync.group(2):
                    entry[2] = True
        link = re.match(r'linkat\((?:AT_FDCWD(?:<[^>]*>)?, "/proc/self/fd/(\d+)"|(\d+)<[^>]*>, ""), '
                        r'\d+<([^>]*)>, "([^"]*)", [A-Z_|]+\)\s+= 0$', call)
        if link and link.group(3).startswith(str(folder)):
            descriptor = link.group(1) or link.group(2)
            linked.append([os.path.join(link.group(3), link.group(4)), flushed.get(descriptor, False), False])
    return linked


@case
def copies_onto_another_disk_flushed_before_they_take_their_names(box):
    """Files copied onto another file system (an update of a game folder linked to a tmpfs: the
    build's files, its file list, record and placing list; a kept download following the install
    folder there) are whole and flushed before they take their names, and their folder after."""
    shm = Path(tempfile.mkdtemp(prefix="tolvane-fault-", dir="/dev/shm"))
    flushes = ["strace", "-f", "-qq", "-y", "-e", "trace=openat,fsync,fdatasync,linkat"]
    try:
        old, new = the_game("1.0.0"), the_game("2.0.0")
        installed_then_offered(box, "linked", old, new)
        folder = move_game_behind_a_link(box, "linked", shm)
        trace = box.dir / "update.trace"
        host = box.install("linked", wrapper=flushes + ["-o", str(trace)])
        expect(host.phases("linked")[-1] == "done", f"update: {host.last_progress('linked')}")
        box.expect_installed_whole("linked", 602)
        build = big_game(box, "kept", 785)
        box.seed_partial("kept", build, pattern_bytes(1 << 20, "kept"))
        new_root = shm / "games"
        trace_kept = box.dir / "kept.trace"
        box.run([("settings_set", {"patch": {"install_dir": str(new_root)}})], wrapper=flushes + ["-o", str(trace_kept)])
        for label, where, wanted in (
                # The file list and the record are copied beside the old ones, then renamed over them.
                ("update", folder, set(new) | {".tolvane-copy-placing-.tolvane-files.json",
                                               ".tolvane-copy-placing-.tolvane.json", ".tolvane-placing.json"}),
                ("kept download", new_root, {"kept-785.part", "kept-785.part.json"})):
            linked = files_linked_into(trace if label == "update" else trace_kept, where)
            names = {os.path.relpath(path, where).replace(".downloads/", "") for path, _, _ in linked}
            expect(wanted <= names, f"{label}: not copied through an unnamed file: {sorted(wanted - names)}")
            late = [path for path, before, after in linked if not (before and after)]
            expect(not late, f"{label}: {len(late)} of {len(linked)} not flushed in time, the first: {late[:3]}")
        expect((new_root / ".downloads" / "kept-785.part").read_bytes() == pattern_bytes(1 << 20, "kept"),
               "the kept download changed on its way")
    finally:
        shutil.rmtree(shm, ignore_errors=True)



# ---------------------------------------------------------------- what an operation cut short leaves, known at the next start

def names_in(folder):
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def strace_wrapper(inject, path=None):
    """strace injecting `inject` (one rule, or a list of rules for different calls), only at calls
    on `path` (one, or a list) when given."""
    injects = [inject] if isinstance(inject, str) else inject
    paths = [] if path is None else [path] if isinstance(path, (str, Path)) else path
    command = ["strace", "-f", "-qq", "-o", "/dev/null"]
    for each in paths:
        command += ["-P", str(each)]
    for rule in injects:
        command += ["-e", f"inject={rule}"]
    return command


# How the update onto another disk is cut short in data/, after bin/game is in: a kill as the
# first new file there takes its name (linked from an unnamed file into the folder), or EIO as the
# old data/common.pak is removed. Each move into data/ first tries a renameat, which strace's -P
# matches by its folder descriptor and which fails across disks before anything is copied: the
# kill leaves it alone.
# Or as the new record is written, the last step, in calls on the game folder (by its descriptor):
# the third file linked into it (after the list of paths being placed and the manifest), and the
# fifth renameat into it, that of the record's copy over the old record (after the tries of the
# list, the manifest and the record, which fail across disks, and the manifest's copy over the old
# one). A kill, EIO, ENOSPC.
RECORD_TAKES_ITS_NAME = "linkat:{fault}:when=3", "renameat:{fault}:when=5"
UPDATE_CUT_ROWS = [("kill", "linkat,link,rename,renameat2:signal=KILL:when=1", "data"),
                   ("EIO", "unlink,unlinkat:error=EIO:when=1", "data/common.pak")] + [
    (f"{fault} as the record takes its name", [rule.format(fault=inject) for rule in RECORD_TAKES_ITS_NAME], "")
    for fault, inject in (("kill", "signal=KILL"), ("EIO", "error=EIO"), ("ENOSPC", "error=ENOSPC"))]


@case
def update_cut_short_on_another_disk_needs_repair(box):
    """An update of a game folder linked to a tmpfs is killed, or meets EIO, partway
    through its copies: at the next start bootstrap lists the game as needing repair, Play is
    refused saying to repair it, verify does not pass it, and Repair places the whole build,
    after which none of these holds."""
    def version(number):
        return {"bin/game": f"#!/bin/sh\necho {number}\n".encode(), "data/common.pak": pattern_bytes(40_000, f"c{number}"),
                "data/levels/one.lvl": pattern_bytes(30_000, f"one-{number}")}

    installed_then_offered(box, "cut", version(1), version(2))
    other_disk = Path(tempfile.mkdtemp(prefix="tolvane-fault-", dir="/dev/shm"))
    try:
        folder = move_game_behind_a_link(box, "cut", other_disk)
        placing = folder / ".tolvane-placing.json"
        for row, (how, inject, cut_at) in enumerate(UPDATE_CUT_ROWS):
            build_id = 602 + row
            if row:
                add_tar_game(box, "cut", version(2 + row), build_id, f"{2 + row}.0.0")
            at = [folder / each for each in cut_at] if isinstance(cut_at, list) else folder / cut_at
            host = box.install("cut", expect_code=None, wrapper=strace_wrapper(inject, at))
            expect(placing.exists(), f"{how}: the update was not cut partway: {host.last_progress('cut')}")
            # The old record stays until the new one is in its place.
            expect(box.record("cut"), f"{how}: the cut left no record")
            if how.endswith("takes its name"):
                # Cut at the record itself, every other file of the build in.
                expect_tree_kept(folder, version(2 + row))
                expect(box.record("cut")["build_id"] == build_id - 1, f"{how}: the record changed: {box.record('cut')}")
            expect(not host.events("game://installed"), f"{how}: an update cut short answered installed")
            host = box.run([("bootstrap", {}), ("play_game", {"slug": "cut"}), ("verify_game", {"slug": "cut"})])
            boot, play, verify = host.answers()
            expect(verify["ok"]["ok"] is False, f"{how}: verify_game {verify}")
            expect(boot["ok"]["needs_repair"] == ["cut"], f"{how}: bootstrap {boot['ok'].get('needs_repair')}")
            expect(play.get("err", {}).get("code") == "needs_repair" and "Repair" in play["err"]["message"],
                   f"{how}: play_game {play}")
            host = box.install("cut", force=True)
            expect(host.phases("cut")[-1] == "done", f"{how}: repair {host.last_progress('cut')}")
            box.expect_installed_whole("cut", build_id)
            expect_tree_kept(folder, version(2 + row))
            expect(not placing.exists(), f"{how}: the repair left the list of paths being placed")
            expect(box.run([("bootstrap", {})]).answers()[0]["ok"]["needs_repair"] == [], f"{how}: still needs repair")
            expect((folder / "saves" / "slot1.sav").read_bytes() == b"precious", f"{how}: the save file was lost")
    finally:
        shutil.rmtree(other_disk, ignore_errors=True)


@case
def download_of_an_installed_build_goes_at_start(box):
    """A kill between placing the game and deleting its download leaves the whole download in
    .downloads; the next start removes it, while a repair's download cut short stays to resume."""
    build = big_game(box)
    part = box.partial_of("big-game", 700)
    marker = part.with_name(part.name + ".json")
    host = box.install("big-game", expect_code=None,
                       wrapper=strace_wrapper("unlink,unlinkat:signal=KILL:when=1", marker))
    expect(host.code == KILLED, f"the host was not stopped at the download's deletion (exit {host.code})")
    expect(part.exists() and marker.exists() and box.record("big-game"), "the kill did not land after placing")
    box.run([("bootstrap", {})])
    expect(box.downloads() == [], f"left in .downloads: {box.downloads()}")
    box.expect_installed_whole("big-game", 700)
    data = (box.fixtures / "builds" / build["filename"]).read_bytes()
    box.seed_partial("big-game", build, data[: 1024 * 1024])
    box.run([("bootstrap", {})])
    expect(box.downloads() == [part.name, marker.name], f"a repair's download went: {box.downloads()}")


def mount_small_tmpfs(folder, size):
    folder.mkdir(parents=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tolvane-fault", str(folder)], check=True)


def settings_answer(host):
    answers = [a for a in host.answers()]
    return answers[-1] if answers else None


# How a move of a kept download to a new install folder is cut short, and where the folder lies.
KEPT_MOVE_ROWS = [
    ("no room there", "small disk"),
    ("kill after the copy is flushed", "another disk"),
    ("kill between the renames", "same disk"),
    ("a second change while the copy runs", "another disk"),
    ("EIO removing the original after its copy", "another disk"),
    ("EIO removing the original, then a second change", "another disk"),
    ("settings not saved after the move", "another disk"),
    # exFAT has no unnamed files: the copy is made under a named temporary.
    ("kill during the copy", "exFAT disk"),
]


@case
def kept_download_move_cut_short(box):
    """A kept download moving to a new install folder: without room there the change is refused
    saying so, and the download stays where it was; a kill during the copy (also under a named
    temporary on exFAT, which goes too) or between the renames is finished or undone at the next
    start; a second change waits for the first. Each time the
    download ends whole in the install folder in force, and the next install resumes it."""
    if os.geteuid() != 0:
        return cannot_run(box, "mounting a tmpfs needs root")
    shm = Path(tempfile.mkdtemp(prefix="tolvane-fault-", dir="/dev/shm"))
    try:
        for row, (how, where) in enumerate(KEPT_MOVE_ROWS):
            slug = f"kept-{row}"
            build = big_game(box, slug, 880 + row)
            data = (box.fixtures / "builds" / build["filename"]).read_bytes()
            old_root = box.dir / f"old-{row}"
            set_install_dir(box, old_root)
            part = box.seed_partial(slug, build, data[: 1024 * 1024], root=old_root)
            marker = part.with_name(part.name + ".json")
            new_root = {"small disk": shm / f"small-{row}", "another disk": shm / f"games-{row}",
                        "same disk": box.dir / f"games-{row}", "exFAT disk": shm / f"exfat-{row}" / "games"}[where]
            if where == "exFAT disk":
                disks.mount("exfat", new_root.parent)
            change = ("settings_set", {"patch": {"install_dir": str(new_root)}})
            if where == "small disk":
                mount_small_tmpfs(new_root, "512k")
                answer = settings_answer(box.run([change]))
                expect(answer.get("err", {}).get("code") == "install_dir" and "kept downloads" in
                       answer["err"]["message"], f"{how}: settings_set {answer}")
                expect(not any(new_root.rglob("*.part*")), f"{how}: a piece was left on the small disk")
                expected_root = old_root
            elif how.startswith("EIO"):
                # The copy is whole in the new folder; the original cannot be removed. A second
                # change in the same run moves the copy on, and still remembers the original.
                second = how.endswith("second change")
                calls = [change] + ([("settings_set", {"patch": {"install_dir": str(box.dir / f"second-{row}")}})]
                                    if second else [])
                host = box.run(calls, wrapper=strace_wrapper("unlinkat:error=EIO:when=1", old_root / ".downloads"))
                expect(all("ok" in answer for answer in host.answers()), f"{how}: settings_set {host.answers()}")
                # The start's own settling of moves may come after the change, and take the original.
                expect(not part.exists() or (box.local_dir / "moving-downloads.json").exists(),
                       f"{how}: the original stayed, and the move was not remembered")
                box.run([("bootstrap", {})])
                expect(not (box.local_dir / "moving-downloads.json").exists(), f"{how}: the move was not settled")
                expected_root = box.dir / f"second-{row}" if second else new_root
            elif how.startswith("settings not saved"):
                # The downloads have moved; the settings can't take their name. The change is not
                # in force, and the downloads are back in the folder that is, within this run.
                settings_temporary = box.home / "config" / APP / "settings.tmp~"
                host = box.run([change, ("bootstrap", {})],
                               wrapper=strace_wrapper("rename,renameat,renameat2:error=ENOSPC:when=1", settings_temporary))
                answers = host.answers()
                expect(len(answers) == 2 and "err" in answers[0], f"{how}: settings_set {answers}")
                expect(answers[1].get("ok", {}).get("install_root") == str(old_root),
                       f"{how}: the folder in force after the refused change: {answers[1]}")
                expect(not (box.local_dir / "moving-downloads.json").exists(), f"{how}: the move was not undone")
                expected_root = old_root
            elif how.startswith("kill"):
                if where == "exFAT disk":
                    # The temporary is there and the original too.
                    wrapper = strace_wrapper("sendfile:signal=KILL:when=1")
                elif where == "another disk":
                    # The copy is whole and named once its folder is flushed; the original still stands.
                    wrapper = strace_wrapper("fsync,fdatasync:signal=KILL:when=1", new_root / ".downloads")
                else:
                    # The partial file has moved; the kill comes at its marker's rename.
                    wrapper = strace_wrapper("renameat:signal=KILL:when=2")
                host = box.run([change], wrapper=wrapper, expect_code=None)
                expect(host.code == KILLED, f"{how}: the host was not stopped there (exit {host.code})")
                expect((box.local_dir / "moving-downloads.json").exists(), f"{how}: the move was not recorded")
                if where == "exFAT disk":
                    expect(any(name.startswith(".tolvane-copy-") for name in names_in(new_root / ".downloads")),
                           f"{how}: no copy was cut short: {names_in(new_root / '.downloads')}")
                box.run([("bootstrap", {})])
                expect(not (box.local_dir / "moving-downloads.json").exists(), f"{how}: the move was not settled")
                expected_root = old_root
            else:
                second_root = box.dir / f"second-{row}"
                slow = strace_wrapper("fsync,fdatasync:delay_enter=1500000:when=1", new_root / ".downloads")
                host = box.run([change, ("settings_set", {"patch": {"install_dir": str(second_root)}})],
                               wrapper=slow, together=True)
                expect(len(host.answers()) == 2 and all("ok" in a for a in host.answers()), f"{how}: {host.answers()}")
                # The change answered last is the one in force.
                expected_root = Path(host.answers()[-1]["ok"]["install_root"])
                new_root = second_root if expected_root == new_root else new_root
            other_roots = {old_root, new_root} - {expected_root}
            kept = expected_root / ".downloads" / part.name
            expect(kept.exists() and kept.read_bytes() == data[: 1024 * 1024],
                   f"{how}: the download is not whole in {expected_root}: {names_in(expected_root / '.downloads')}")
            for root in other_roots:
                expect(not names_in(root / ".downloads"), f"{how}: left in {root}/.downloads: {names_in(root / '.downloads')}")
            set_install_dir(box, expected_root)
            host = box.install(slug)
            expect(host.phases(slug)[-1] == "done", f"{how}: {host.last_progress(slug)}")
            expect_resumed(box, slug, 1024 * 1024, build["size"])
    finally:
        unmount_under(shm)
        shutil.rmtree(shm, ignore_errors=True)


# State files a kill cut short as they took their names: the calls that save one, its temporary.
STATE_FILE_CUTS = [
    ("settings", [("settings_set", {"patch": {"auto_update_games": False}})], Path("config") / APP / "settings.tmp~"),
]


@case
def state_file_temporaries_left_by_a_kill_go_at_start(box):
    """A kill as a state file saved through its "tmp~" sibling takes its name leaves the sibling;
    the next start removes it, and the file reads as it was."""
    for what, calls, relative in STATE_FILE_CUTS:
        temporary = box.home / relative
        host = box.run(calls, expect_code=None, wrapper=strace_wrapper("rename,renameat,renameat2:signal=KILL:when=1",
                                                                       temporary))
        expect(host.code == KILLED and temporary.exists(), f"{what}: not cut as it took its name (exit {host.code})")
        expect("ok" in box.run([("bootstrap", {})]).answers()[0], f"{what}: the next start failed")
        expect(not temporary.exists(), f"{what}: {temporary.name} outlived the next start")


def fill_to_the_last_byte(folder):
    """Writes a file into `folder` until its file system answers that it is full."""
    filler = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        for size in (1 << 20, 4096, 1):
            while True:
                try:
                    os.write(filler, b"\0" * size)
                except OSError as error:
                    expect(error.errno == errno.ENOSPC, f"filling {folder}: {error}")
                    break
    finally:
        os.close(filler)
    return folder / "filler"


def tree_of(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@case
def uninstall_marks_a_full_disk_and_stops_when_its_mark_fails(box):
    """Before its first removal an uninstall marks the game as being changed. On a disk full to
    its last byte the mark still takes its name: an uninstall cut there (EIO) leaves the game
    flagged for repair, and the next one goes through and frees the space. When the mark meets
    EIO, the uninstall stops with nothing removed and says why, and the game stays whole and
    unflagged. A kill just after the mark leaves a game flagged for repair, which the next
    uninstall removes."""
    if os.geteuid() != 0:
        return cannot_run(box, "mounting a tmpfs needs root")
    try:
        uninstall_marks_on_a_full_disk_an_error_and_a_kill(box)
    finally:
        unmount_under(box.dir)


def uninstall_marks_on_a_full_disk_an_error_and_a_kill(box):
    files = {"bin/game": b"#!/bin/sh\n", **{f"data/{n:02}.dat": pattern_bytes(3000, n) for n in range(40)}}
    uninstall = lambda slug: [("uninstall_game", {"slug": slug})]
    slug, disk = "full", box.dir / "full"
    box.add_zip_game(slug, files, 760)
    mount_small_tmpfs(disk, "1m")

    def installed_on_a_full_disk():
        shutil.rmtree(disk / slug, ignore_errors=True)
        box.install(slug)
        game = move_game_behind_a_link(box, slug, disk)
        fill_to_the_last_byte(disk)
        return game, os.statvfs(disk).f_bavail

    def uninstalled(game, full, when, wrapper=()):
        expect(box.run(uninstall(slug), wrapper=wrapper).answers() == [{"ok": None}], f"{when}: the uninstall")
        box.expect_not_installed(slug)
        freed = (os.statvfs(disk).f_bavail - full) * os.statvfs(disk).f_frsize
        expect(freed >= 40 * 3000, f"{when}: the uninstall freed {freed} bytes")
        left = tree_of(game) if game.exists() else []
        expect(left in ([], ["saves", "saves/slot1.sav"]), f"{when}: files stay behind the link: {left}")

    # Traced, to find where a second one is cut: as the record goes, after the build's files.
    game, full = installed_on_a_full_disk()
    trace = box.dir / "full.trace"
    uninstalled(game, full, "a full disk", cut_points.wrapper(trace) + ["-P", str(game)])
    where = next(call.point for call in cut_points.read_trace(trace) if re.search(r'unlinkat\(.*"\.tolvane\.json"', call.text))
    game, full = installed_on_a_full_disk()
    host = box.run(uninstall(slug), wrapper=cut_at(where, "EIO", game))
    error = host.answers()[0].get("err", {})
    expect(error.get("code") == "uninstall_failed" and os.strerror(errno.EIO) in error.get("message", ""),
           f"a full disk, cut at {where}: uninstall answered {host.answers()}")
    mark = game / ".tolvane-placing.json"
    expect(mark.is_file() and mark.stat().st_size == 0, "a full disk: the uninstall's mark is not an empty file")
    boot, play = box.run([("bootstrap", {}), ("play_game", {"slug": slug})]).answers()
    expect(boot["ok"]["needs_repair"] == [slug], f"a full disk, cut: not flagged {boot['ok']['needs_repair']}")
    expect(play.get("err", {}).get("code") == "needs_repair", f"a full disk, cut: Play answered {play}")
    fill_to_the_last_byte(disk)
    expect(box.run(uninstall(slug)).answers() == [{"ok": None}], "a full disk, cut: the next uninstall")
    box.expect_not_installed(slug)

    slug = "marked"
    box.add_zip_game(slug, files, 761)
    box.install(slug)
    game = box.game_dir(slug)
    where = traced_point(box, uninstall(slug), r"O_TMPFILE", game)
    box.install(slug)
    before = tree_of(game)
    host = box.run(uninstall(slug), wrapper=cut_at(where, "EIO", game))
    error = host.answers()[0].get("err", {})
    expect(error.get("code") == "uninstall_failed" and os.strerror(errno.EIO) in error.get("message", "") and
           "Nothing was removed" in error["message"], f"EIO on the mark: uninstall answered {host.answers()}")
    expect(tree_of(game) == before and box.record(slug) and slug in box.installs(),
           "EIO on the mark: the uninstall removed something")
    boot = box.run([("bootstrap", {})]).answers()[0]["ok"]
    expect(boot["needs_repair"] == [], "EIO on the mark: flagged for repair with nothing removed")
    box.expect_installed_whole(slug, 761)
    expect(box.run(uninstall(slug)).answers() == [{"ok": None}], "EIO on the mark: the next uninstall")
    box.expect_not_installed(slug)
    slug = "marked-killed"
    box.add_zip_game(slug, files, 770)
    box.install(slug)
    where = traced_point(box, uninstall(slug), rf"fsync\([0-9]+<[^>]*/{slug}>\)", box.game_dir(slug))
    box.install(slug)
    host = box.run(uninstall(slug), expect_code=None, wrapper=cut_at(where, "kill", box.game_dir(slug)))
    expect(host.code == KILLED and (box.game_dir(slug) / ".tolvane-placing.json").exists(),
           f"the kill did not land just after the mark (exit {host.code})")
    boot, play = box.run([("bootstrap", {}), ("play_game", {"slug": slug})]).answers()
    expect(boot["ok"]["needs_repair"] == [slug], f"a kill after the mark: not flagged {boot['ok']['needs_repair']}")
    expect(play.get("err", {}).get("code") == "needs_repair", f"a kill after the mark: Play answered {play}")
    expect(box.run(uninstall(slug)).answers() == [{"ok": None}], "the uninstall after the kill")
    box.expect_not_installed(slug)


# Marks a kill cut short, as an earlier launcher left them in .staging: empty, or torn.
TORN_MARKS = [b"", b"tolvane wo"]


@case
def mark_cut_short_blocks_no_build(box):
    """A kill at the lock or first write of a new work-folder mark leaves no mark at its name; an
    empty or torn mark an earlier launcher left in .staging is taken over by the install of that
    build and swept by the next start otherwise, while a file of other content there stays."""
    box.add_zip_game("marked", {"bin/game": b"#!/bin/sh\n"}, 930)
    host = box.install("marked", expect_code=None, wrapper=strace_wrapper("flock:signal=KILL:when=1"))
    expect(host.code == KILLED, f"the host was not stopped at the mark's lock (exit {host.code})")
    staging = box.root / ".staging"
    expect(not (staging / "marked-930.tolvane-work").exists(), "a mark cut short took the mark's name")
    for index, torn in enumerate(TORN_MARKS):
        staging.mkdir(parents=True, exist_ok=True)
        (staging / "marked-930.tolvane-work").write_bytes(torn)
        (staging / f"other-{index}.tolvane-work").write_bytes(torn)
        host = box.install("marked", force=index > 0)
        expect(host.phases("marked")[-1] == "done", f"mark {torn!r}: {host.last_progress('marked')}")
        box.expect_installed_whole("marked", 930)
        expect(not names_in(staging), f"mark {torn!r}: left in .staging: {names_in(staging)}")
    staging.mkdir()
    users = staging / "marked-930.tolvane-work"
    users.write_bytes(b"the user's notes")
    host = box.install("marked", force=True)
    expect(host.last_progress("marked")["phase"] == "error", f"the user's file was taken: {host.last_progress('marked')}")
    expect(users.read_bytes() == b"the user's notes", "the user's file changed")


@case
def write_test_file_left_by_a_kill(box):
    """A write-test file a kill left in a chosen install folder goes with the next test there, and
    one in the install folder goes at the next start; a user's file of another name stays."""
    chosen = box.dir / "chosen"
    chosen.mkdir()
    left = chosen / ".tolvane-write-test-Ab3xYz"
    left.touch()
    users = chosen / ".tolvane-write-test-notes.txt"
    users.write_bytes(b"mine")
    set_install_dir(box, chosen)
    expect(not left.exists(), "the write-test file stayed after the next test")
    left.touch()
    box.run([("bootstrap", {})])
    expect(not left.exists(), "the write-test file stayed after the next start")
    expect(users.read_bytes() == b"mine", "the user's file went")


# ---------------------------------------------------------------- what the launcher owns

# A folder named like the game already in the install folder (~/Games): the user's own files, an
# empty folder, or the game's folder whose record was deleted. (row, user's files or None for
# an empty folder, whether the install is refused)
USERS_FOLDERS = [
    ("users-files", {"data/a.pak": b"the user's own pak", "notes.txt": b"notes"}, True),
    ("empty", {}, False),
    ("record-deleted", None, True),
]


@case
def first_install_into_a_folder_the_launcher_did_not_make(box):
    """A folder named like the game that holds entries and no record of the launcher's is refused
    before anything is unpacked, naming it, and stays as it was; uninstall finds nothing to
    remove. An empty folder is used."""
    games = box.home / "home" / "Games"
    set_install_dir(box, games)
    for row, user_files, refused in USERS_FOLDERS:
        slug = f"owned-{row}"
        game = games / slug
        box.add_zip_game(slug, {"bin/game": b"#!/bin/sh\n", "data/a.pak": pattern_bytes(20_000, slug)}, 530)
        if user_files is None:
            expect(box.install(slug).phases(slug)[-1] == "done", f"{row}: first install")
            (game / ".tolvane.json").unlink()
            user_files = {os.path.relpath(path, game): Path(path).read_bytes() for path in tree(game, [])
                          if os.path.isfile(path)}
        else:
            game.mkdir(parents=True)
            for name, data in user_files.items():
                (game / name).parent.mkdir(parents=True, exist_ok=True)
                (game / name).write_bytes(data)
        host = box.install(slug)
        last = host.last_progress(slug)
        if not refused:
            expect(last["phase"] == "done", f"{row}: {last}")
            expect(json.loads((game / ".tolvane.json").read_text())["slug"] == slug, f"{row}: no record")
            report, error = box.verify(slug)
            expect(error is None and report.get("ok") is True, f"{row}: verify {report or error}")
            continue
        wanted = f"{game} already exists and was not made by the launcher: choose another install folder or move it away"
        expect(last["phase"] == "error" and last["error"] == wanted, f"{row}: {last}")
        expect(not host.events("game://installed"), f"{row}: installed")
        expect(not (games / ".staging").exists() or not any((games / ".staging").iterdir()), f"{row}: unpacked")
        expect_tree_kept(game, user_files)
        expect(sorted(os.path.relpath(path, game) for path in tree(game, []) if os.path.isfile(path)) ==
               sorted(user_files), f"{row}: files were added to the user's folder")
        # The entry of the game whose record went is dropped; the folder stays either way.
        host = box.run([("uninstall_game", {"slug": slug})])
        answer = host.answers()[0]
        expect(answer == {"ok": None} or answer.get("err", {}).get("code") == "not_installed", f"{row}: {answer}")
        expect(slug not in box.installs(), f"{row}: still registered")
        expect_tree_kept(game, user_files)


def mount_tmpfs(folder, size="2m"):
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tolvane-fault", str(folder)], check=True)


# Version 1 ships data/gone.pak, version 2 drops it, version 3 ships it again.
def owned_version(number):
    files = {"bin/game": f"#!/bin/sh\necho {number}\n".encode(), "data/a.pak": pattern_bytes(30_000, f"a{number}")}
    if number != 2:
        files["data/gone.pak"] = pattern_bytes(10_000, f"gone{number}")
    return files


@case
def updates_through_a_mount_or_a_users_link_inside_the_game(box):
    """The game's data/ is a tmpfs mounted there, or a link of the user's to a folder on /dev/shm
    holding a mod: each update places through it in place, the link and the mount stay, the mod
    and the save stay, and data/gone.pak, which version 2 drops, goes by its listed path, so
    version 3, which ships it again, installs; an uninstall then takes the build's files from
    behind the link too. A link that leads nowhere stays and the update is refused as waiting for
    the disk where it leads.
    A dropped file behind the link that the user changed stays, as an uninstall keeps it."""
    other_disk = Path(tempfile.mkdtemp(prefix="tolvane-fault-", dir="/dev/shm"))
    try:
        for row in ("mount", "link", "dangling-link", "changed-behind-link"):
            if row == "mount" and os.geteuid() != 0:
                cannot_run(box, "the mount row: mounting a tmpfs needs root")
                continue
            slug = f"through-{row}"
            add_tar_game(box, slug, owned_version(1), 801, "1")
            expect(box.install(slug).phases(slug)[-1] == "done", f"{row}: first install")
            data = box.game_dir(slug) / "data"
            behind = other_disk / slug
            shutil.copytree(data, behind)
            shutil.rmtree(data)
            if row == "mount":
                data.mkdir()
                mount_tmpfs(data)
                for path in behind.iterdir():
                    shutil.copy2(path, data / path.name)
                own = {"slot1.sav": b"precious"}
            else:
                data.symlink_to(behind)
                own = {"mods/mod.pak": b"the user's mod"}
            for name, content in own.items():
                (data / name).parent.mkdir(parents=True, exist_ok=True)
                (data / name).write_bytes(content)
            if row == "dangling-link":
                # Where the link leads may be a disk unplugged: the update waits for it.
                shutil.rmtree(behind)
                add_tar_game(box, slug, owned_version(2), 802, "2")
                answer = box.install(slug).answers()[0]
                wanted = f"The disk that holds {slug.replace('-', ' ').title()} isn't connected: {behind}"
                expect(answer.get("err", {}).get("message") == wanted, f"{row}: {answer}")
                expect(data.is_symlink() and os.readlink(data) == str(behind), f"{row}: the link changed")
                continue
            if row == "changed-behind-link":
                (data / "gone.pak").write_bytes(b"the user's own gone.pak")
                add_tar_game(box, slug, owned_version(2), 802, "2")
                host = box.install(slug)
                expect(host.phases(slug)[-1] == "done", f"{row}: {host.last_progress(slug)}")
                box.expect_installed_whole(slug, 802)
                expect((data / "gone.pak").read_bytes() == b"the user's own gone.pak", f"{row}: the changed file went")
                continue
            for number in (2, 3):
                add_tar_game(box, slug, owned_version(number), 800 + number, str(number))
                host = box.install(slug)
                expect(host.phases(slug)[-1] == "done", f"{row}, version {number}: {host.last_progress(slug)}")
                box.expect_installed_whole(slug, 800 + number)
                expect_tree_kept(box.game_dir(slug), owned_version(number))
                expect((data / "gone.pak").exists() == (number == 3), f"{row}, version {number}: data/gone.pak")
                if row == "link":
                    expect(data.is_symlink() and os.readlink(data) == str(behind), f"{row}: the link was replaced")
                else:
                    expect(os.path.ismount(data), f"{row}: the mount moved")
                expect_tree_kept(data, own)
            if row == "link":
                # The uninstall takes the build's files from behind the link, and leaves the mod.
                host = box.run([("uninstall_game", {"slug": slug})])
                expect(host.answers() == [{"ok": None}], f"{row}: uninstall answered {host.answers()}")
                box.expect_not_installed(slug)
                left = sorted(os.path.relpath(path, behind) for path in tree(behind, []))
                expect(left == ["mods", "mods/mod.pak"], f"{row}: left behind the link: {left}")
    finally:
        unmount_under(box.dir)
        shutil.rmtree(other_disk, ignore_errors=True)


@case
def uninstall_answers_an_error_when_the_index_cannot_be_written(box):
    """EIO on the rename that puts installs.json in place during an uninstall: the answer is an
    error, the index on disk still lists the game, and a second uninstall finishes it."""
    box.add_zip_game("indexed", {"bin/game": b"#!/bin/sh\n"}, 540)
    expect(box.install("indexed").phases("indexed")[-1] == "done", "install")
    # strace counts calls per thread, and the start's rewrite runs on another: every rename fails
    # (the start's rewrite only refreshes the index, and its failure is ignored).
    host = box.run([("uninstall_game", {"slug": "indexed"})],
                   wrapper=["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=rename:error=EIO"])
    error = host.answers()[0].get("err", {})
    expect(error.get("code") == "uninstall_failed" and "Input/output error" in error.get("message", ""),
           f"uninstall answered {host.answers()}")
    expect("indexed" in box.installs(), "the index lost the game although it was not written")
    host = box.run([("uninstall_game", {"slug": "indexed"})])
    expect(host.answers() == [{"ok": None}], f"the second uninstall answered {host.answers()}")
    box.expect_not_installed("indexed")



# ---------------------------------------------------------------- the file systems users keep games on


def leftovers_in(root):
    """The launcher's work files left in an install folder and its games, beyond the records
    of installed games and the standing work folders while they are empty."""
    found = []
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = Path(folder, name)
            if name in GAME_RECORD_NAMES or not LAUNCHER_WORK_NAME.fullmatch(name):
                continue
            if name in STANDING_FOLDERS and path.is_dir():
                held = names_in(path)
                if held:
                    found.append(f"{path.relative_to(root)} holding {held}")
                continue
            found.append(str(path.relative_to(root)))
    return sorted(found)


# A FUSE disk keeps a file removed while open under a hidden name of its own until it lets go of
# it, which may come well after the close on a busy machine.
FUSE_HIDDEN_NAME = re.compile(r"\.fuse_hidden[0-9a-f]+")

def leftovers_once_settled(root):
    """leftovers_in, once the disk let go of the files it hid; one it never lets go of (the
    launcher still holds it open) fails the case at the hang guard."""
    deadline_wait(lambda: not any(FUSE_HIDDEN_NAME.fullmatch(name) for _, _, files in os.walk(root) for name in files),
                  HANG_GUARD, f"the disk to let go of the files it hides in {root}")
    return leftovers_in(root)


def uninstall_mark_taken(trace_file, game):
    """Whether a file took its name in the game folder while it was uninstalled (only its mark
    does), by a trace with descriptors shown as paths."""
    for line in Path(trace_file).read_text(errors="replace").splitlines():
        if re.search(r"\b(link|linkat|rename|renameat|renameat2)\(", line) and f"<{game}>" in line \
                and not re.search(r"= -1 ", line):
            return True
    return False


def every_operation_on(box, kind, appends):
    """The file system × operation row of one disk mounted as the install folder; gives whether
    the uninstall's mark took its name."""
    root = box.root
    elsewhere = box.dir / f"games-before-{kind}"
    set_install_dir(box, elsewhere)
    # A kept download moves onto the disk when the install folder changes to it.
    build = big_game(box, "zip-game", 810)
    data = (box.fixtures / "builds" / build["filename"]).read_bytes()
    box.seed_partial("zip-game", build, data[: 1024 * 1024], root=elsewhere)
    host = box.run([("settings_set", {"patch": {"install_dir": str(root)}})])
    expect("ok" in host.answers()[0], f"kept-download move: {host.answers()}")
    expect(box.partial_of("zip-game", 810).read_bytes() == data[: 1024 * 1024], "kept-download move: not moved")
    # Install zip (resuming the moved download), tar.gz and a single file.
    host = box.install("zip-game")
    if not appends:
        # The resumed bytes are lost: the check of the finished download says so, and the next
        # Install downloads it whole.
        last = host.last_progress("zip-game")
        expect(last["phase"] == "done" or "checksum" in str(last["error"]).lower() or "digest" in str(last["error"]).lower(),
               f"install zip after a resume the disk lost: {last}")
        host = box.install("zip-game") if last["phase"] != "done" else host
    expect(host.phases("zip-game")[-1] == "done", f"install zip: {host.last_progress('zip-game')}")
    if appends:
        expect_resumed(box, "zip-game", 1024 * 1024, build["size"])
    add_tar_game(box, "tar-game", the_game("1.0.0"), 811, "1.0.0")
    # A feature the disk lacks is asked for once in a run, then its fallback is taken at once.
    trace = box.dir / f"install-{kind}.trace"
    host = box.install("tar-game", wrapper=["strace", "-f", "-qq", "-o", str(trace), "-e",
                                            "trace=openat,renameat2,linkat,symlinkat,fchmod"])
    expect(host.phases("tar-game")[-1] == "done", f"install tar.gz: {host.last_progress('tar-game')}")
    refused = feature_refusals(trace)
    expect(all(count <= 1 for count in refused.values()), f"install tar.gz: a refusal was asked again: {refused}")
    for feature in FEATURES_LACKING.get(kind, ()):
        expect(refused[feature] == 1, f"install tar.gz: {feature} never refused: {refused}")
    script = b"#!/bin/sh\nexit 0\n"
    (box.fixtures / "builds" / "solo.sh").write_bytes(script)
    box.add_game("solo", "solo.sh", "exe", 813, "1.0.0")
    host = box.install("solo")
    expect(host.phases("solo")[-1] == "done", f"install single file: {host.last_progress('solo')}")
    for slug, build_id in (("zip-game", 810), ("tar-game", 811), ("solo", 813)):
        box.expect_installed_whole(slug, build_id)
    # Update: the new build drops a file, adds others; the game's save stays.
    game = box.game_dir("tar-game")
    (game / "saves").mkdir()
    (game / "saves" / "slot1.sav").write_bytes(b"precious")
    add_tar_game(box, "tar-game", the_game("2.0.0"), 812, "2.0.0")
    host = box.install("tar-game")
    expect(host.phases("tar-game")[-1] == "done", f"update: {host.last_progress('tar-game')}")
    box.expect_installed_whole("tar-game", 812)
    expect_game_files(game, the_game("2.0.0"), the_game("1.0.0"))
    expect((game / "saves" / "slot1.sav").read_bytes() == b"precious", "update: the save was lost")
    # An update of a game whose folder is another disk's mount point: its files are copied there
    # from the staging folder on this disk, each copy noted in the staging folder's mark.
    moved = box.game_dir("moved-game")
    box.add_zip_game("moved-game", the_game("1.0.0"), 814)
    host = box.install("moved-game")
    expect(host.phases("moved-game")[-1] == "done", f"install moved-game: {host.last_progress('moved-game')}")
    aside = box.dir / f"moved-game-{kind}"
    shutil.move(str(moved), str(aside))
    try:
        mount_small_tmpfs(moved, "64m")
        shutil.copytree(aside, moved, dirs_exist_ok=True)
        box.add_zip_game("moved-game", the_game("2.0.0"), 815, "2.0.0")
        host = box.install("moved-game")
        expect(host.phases("moved-game")[-1] == "done", f"update onto another disk: {host.last_progress('moved-game')}")
        box.expect_installed_whole("moved-game", 815)
        expect_game_files(moved, the_game("2.0.0"), the_game("1.0.0"))
    finally:
        disks.unmount(moved)
        shutil.rmtree(aside, ignore_errors=True)
    moved.rmdir()
    (box.local_dir / "installs.json").write_text(json.dumps({k: v for k, v in box.installs().items() if k != "moved-game"}))
    # Repair of a damaged and a missing file.
    (game / "data" / "common.pak").write_bytes(b"damaged")
    (game / "docs" / "readme.txt").unlink()
    report, _ = box.verify("tar-game")
    expect(report and report.get("ok") is False, f"verify of a damaged game: {report}")
    host = box.install("tar-game", force=True)
    expect(host.phases("tar-game")[-1] == "done", f"repair: {host.last_progress('tar-game')}")
    box.expect_installed_whole("tar-game", 812)
    # Play, on a disk whose modes may say anything.
    answers = box.run([("play_game", {"slug": "tar-game"}), ("play_game", {"slug": "solo"})]).answers()
    expect(all("ok" in answer for answer in answers), f"play: {answers}")
    # Uninstall: the mark takes its name first, and nothing of the games stays.
    trace = box.dir / f"uninstall-{kind}.trace"
    answers = box.run([("uninstall_game", {"slug": "tar-game"})],
                      wrapper=["strace", "-f", "-qq", "-y", "-o", str(trace), "-e",
                               "trace=link,linkat,rename,renameat,renameat2"]
                      ).answers()
    expect(answers == [{"ok": None}], f"uninstall: {answers}")
    for slug in ("zip-game", "solo"):
        answers = box.run([("uninstall_game", {"slug": slug})]).answers()
        expect(answers == [{"ok": None}], f"uninstall {slug}: {answers}")
    for slug in ("zip-game", "tar-game", "solo"):
        expect(not box.game_dir(slug).exists() and slug not in box.installs(), f"{slug} stays after its uninstall")
    left = leftovers_once_settled(root)
    expect(not left, f"left on the disk: {left}")
    return uninstall_mark_taken(trace, game)


def refused_build(box, slug, row, wanted_words, wrapper=()):
    """An install refused before anything is unpacked, saying why, its download kept."""
    host = box.install(slug, wrapper=wrapper)
    last = host.last_progress(slug)
    expect(last["phase"] == "error", f"{row}: {last}")
    expect(all(word in last["error"] for word in wanted_words), f"{row}: {last['error']}")
    expect(not box.game_dir(slug).exists(), f"{row}: a game folder was made")
    expect(not (box.root / ".staging").exists() or not any((box.root / ".staging").iterdir()), f"{row}: unpacked")
    expect(any(name.startswith(slug) for name in box.downloads()), f"{row}: the download went: {box.downloads()}")
    return last["error"]


def what_a_disk_without_links_or_case_cannot_hold(box, kind, name):
    """On exFAT and FAT: a tar.gz with a link and a zip with names that differ only in case are
    refused before unpacking naming the file system; an update whose new build names a file in
    another case ends with it in place; the file to run is the one the archive marks executable."""
    add_tar_game(box, "linked", {"bin/game": b"#!/bin/sh\n", "lib/current": ("link", "v1")}, 820, "1.0.0")
    refused_build(box, "linked", "links", [name, "links", "lib/current"])
    name_zip = box.fixtures / "builds" / "cased-1.0.0.zip"
    write_zip(name_zip, {"bin/game": b"#!/bin/sh\n", "Data/Level.pak": b"one", "data/level.pak": b"two"})
    box.add_game("cased", name_zip.name, "zip", 821, exec_hint="bin/game")
    refused_build(box, "cased", "names differing in case", [name, "case", "Data/Level.pak and data/level.pak"])
    # Data/Level.pak becomes data/level.pak.
    old = {"bin/game": b"#!/bin/sh\n", "Data/Level.pak": b"level one"}
    new = {"bin/game": b"#!/bin/sh\n", "data/level.pak": b"level two"}
    installed_then_offered(box, "recased", old, new, 822)
    host = box.install("recased")
    expect(host.phases("recased")[-1] == "done", f"case-only rename: {host.last_progress('recased')}")
    box.expect_installed_whole("recased", 823)
    expect((box.game_dir("recased") / "data" / "level.pak").read_bytes() == b"level two",
           "case-only rename: the new file is not in place")
    # A tar's hard link, which these disks can't make, lands as a copy.
    hard_tar = box.fixtures / "builds" / "hard-1.0.0.tar.gz"
    with tarfile.open(hard_tar, "w:gz") as archive:
        tar_entry(archive, "bin/game", b"#!/bin/sh\nexit 0\n", mode=0o755)
        tar_entry(archive, "bin/game-again", kind=tarfile.LNKTYPE, link="bin/game")
    box.add_game("hard", hard_tar.name, "tar.gz", 825, exec_hint="bin/game")
    expect(box.install("hard").phases("hard")[-1] == "done", "install of a tar with a hard link")
    box.expect_installed_whole("hard", 825)
    expect((box.game_dir("hard") / "bin" / "game-again").read_bytes() == b"#!/bin/sh\nexit 0\n", "hard link")
    # No file named to run: the data file that sorts first is never chosen.
    chosen_zip = box.fixtures / "builds" / "chooser-1.0.0.zip"
    with zipfile.ZipFile(chosen_zip, "w") as archive:
        for path, mode in (("aaa.pak", 0o644), ("bin/game", 0o755)):
            info = zipfile.ZipInfo(path, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = (stat.S_IFREG | mode) << 16
            archive.writestr(info, b"#!/bin/sh\nexit 0\n" if path == "bin/game" else b"data")
    box.add_game("chooser", chosen_zip.name, "zip", 824)
    expect(box.install("chooser").phases("chooser")[-1] == "done", "install of a build naming no executable")
    expect(box.record("chooser")["exec"] == "bin/game", f"chose {box.record('chooser')['exec']!r} to run")


# ---- names as the disk folds them (exFAT and FAT): the rows of one table, kept together

# A file the game wrote (settings, a save) in another case than the path the next build ships.
USERS_FILES_IN_ANOTHER_CASE = [("settings", "data/Config.ini", "data/config.ini"),
                               ("save", "saves/Slot1.sav", "saves/slot1.sav")]
# Pairs exFAT takes for one name beyond A-Z, from its case table.
PAIRS_FOLDED_BEYOND_ASCII = [("data/été.pak", "data/ÉTÉ.pak"), ("data/Σ.pak", "data/σ.pak"), ("data/ж.pak", "data/Ж.pak")]
# An update whose only change is a file's or a folder's case.
CASE_ONLY_RENAMES = [("file", "data/Écran.pak", "data/écran.pak"), ("folder", "Étapes/one.lvl", "étapes/one.lvl")]


def users_file_in_another_case(box, kind, row, own, shipped, build_id, linked_from=None):
    """The game wrote `own`; the next build ships `shipped`, one name on this disk: the update is
    refused naming the user's file, which stays as it was, and the game stays whole. With
    `linked_from` (the install folder, on another disk) the game folder is moved onto this disk
    and linked back, so the build would be copied from a staging folder on another file system."""
    road = "linked" if linked_from else "staging"
    slug = f"own-{row}-{road}"
    old = {"bin/game": b"#!/bin/sh\n", "data/a.pak": b"a"}
    installed_then_offered(box, slug, old, {**old, shipped: b"the build's"}, build_id)
    game = box.game_dir(slug)
    if linked_from:
        # Bytes only: FAT keeps no modes or times to copy.
        game.mkdir()
        for path in sorted((linked_from / slug).rglob("*")):
            target = game / path.relative_to(linked_from / slug)
            if path.is_dir():
                target.mkdir(parents=True, exist_ok=True)
            else:
                shutil.copyfile(path, target)
        shutil.rmtree(linked_from / slug)
        (linked_from / slug).symlink_to(game)
    (game / own).parent.mkdir(exist_ok=True)
    (game / own).write_bytes(b"the user's")
    last = box.install(slug).last_progress(slug)
    wanted = f"The update needs the path {own}, which holds your own files: move them and try again"
    expect(last["phase"] == "error" and last["error"] == wanted, f"{kind} {road} {row}: {last}")
    expect((game / own).read_bytes() == b"the user's", f"{kind} {road} {row}: the user's file was replaced")
    expect(Path(own).name in os.listdir(game / Path(own).parent), f"{kind} {road} {row}: the user's name went")
    box.expect_installed_whole(slug, build_id)


def names_as_the_disk_folds_them(box, kind, name):
    """On exFAT and FAT, a file the game wrote in another case than the next build's is never
    replaced (staging on the disk, and a game folder linked onto it); on exFAT, the pairs its case
    table folds beyond A-Z are refused before unpacking, a case-only rename of a file or a folder
    ends with the new bytes in place (and the next update takes none of them for the user's), and
    two spellings of one folder merge: the build installs, verifies, updates and uninstalls."""
    elsewhere = box.dir / f"games-linked-{kind}"
    for index, (row, own, shipped) in enumerate(USERS_FILES_IN_ANOTHER_CASE):
        users_file_in_another_case(box, kind, row, own, shipped, 830 + 2 * index)
    # The game folder on the disk, linked from an install folder elsewhere.
    set_install_dir(box, elsewhere)
    for index, (row, own, shipped) in enumerate(USERS_FILES_IN_ANOTHER_CASE):
        users_file_in_another_case(box, kind, row, own, shipped, 840 + 2 * index, linked_from=elsewhere)
    set_install_dir(box, box.root)
    if kind != "exfat":
        return
    for index, (first, second) in enumerate(PAIRS_FOLDED_BEYOND_ASCII):
        slug = f"folded-{index}"
        archive = box.fixtures / "builds" / f"{slug}-1.0.0.zip"
        write_zip(archive, {"bin/game": b"#!/bin/sh\n", first: b"one", second: b"two"})
        box.add_game(slug, archive.name, "zip", 850 + index, exec_hint="bin/game")
        refused_build(box, slug, f"{first} and {second}", [name, f"{first} and {second}"])
    for index, (row, old_path, new_path) in enumerate(CASE_ONLY_RENAMES):
        slug = f"recased-{row}"
        base = {"bin/game": b"#!/bin/sh\n"}
        installed_then_offered(box, slug, {**base, old_path: b"old bytes"}, {**base, new_path: b"new bytes"},
                               860 + 3 * index)
        for build_id, version, data in ((861 + 3 * index, "2.0.0", b"new bytes"), (862 + 3 * index, "3.0.0", b"newer")):
            if version == "3.0.0":
                add_tar_game(box, slug, {**base, new_path: data}, build_id, version)
            host = box.install(slug)
            expect(host.phases(slug)[-1] == "done", f"case-only rename of a {row}, {version}: {host.last_progress(slug)}")
            box.expect_installed_whole(slug, build_id)
            expect((box.game_dir(slug) / new_path).read_bytes() == data, f"case-only rename of a {row}: not in place")
        if row == "file":
            listed = os.listdir(box.game_dir(slug) / Path(new_path).parent)
            expect(Path(new_path).name in listed, f"case-only rename of a file: named {listed}")
    # Two spellings of one folder: one folder on this disk.
    for version, build_id in (("1.0.0", 870), ("2.0.0", 871)):
        # Sizes differ between versions: exfat-fuse keeps what it read through one spelling while
        # size and time stay the same.
        box.add_zip_game("merged", {"bin/game": b"#!/bin/sh\n", "Data/a.pak": f"a {version}".encode(),
                                    "data/b.pak": ("b " + version * int(version[0])).encode()}, build_id, version)
        host = box.install("merged")
        expect(host.phases("merged")[-1] == "done", f"two folder spellings, {version}: {host.last_progress('merged')}")
        box.expect_installed_whole("merged", build_id)
        for path, data in (("Data/a.pak", f"a {version}"), ("data/b.pak", "b " + version * int(version[0]))):
            read = (box.game_dir("merged") / path).read_bytes()
            expect(read == data.encode(), f"two folder spellings, {version}: {path} holds {read!r}")
    answers = box.run([("uninstall_game", {"slug": "merged"})]).answers()
    expect(answers == [{"ok": None}], f"two folder spellings, uninstall: {answers}")
    box.expect_not_installed("merged")


# The disks: what each one is named in messages (None: it never refuses a build), and whether
# bytes appended to a file it holds stay there. fusefat loses them (a file appended to ends up
# shorter, whatever writes it): a kept download moved there can't be resumed, and the check of
# the finished download downloads it again whole.
# The refusals of a feature a file system lacks, as strace shows them.
FEATURE_REFUSALS = {
    "unnamed files": r"openat\(.*O_TMPFILE.*\)\s+= -1 E(?:OPNOTSUPP|ISDIR|INVAL)\b",
    "rename flags": r"renameat2\(.*RENAME_NOREPLACE\)\s+= -1 E(?:INVAL|NOSYS|OPNOTSUPP)\b",
    "hard links": r"linkat\(.*\)\s+= -1 E(?:PERM|OPNOTSUPP|NOSYS)\b",
    "symbolic links": r"symlinkat\(.*\)\s+= -1 E(?:PERM|OPNOTSUPP|NOSYS)\b",
    "modes": r"fchmod\(.*\)\s+= -1 E(?:NOSYS|OPNOTSUPP)\b",
}
# What the disks of the table refuse in an install of a tar.gz, as measured.
FEATURES_LACKING = {"ntfs": ("unnamed files", "rename flags"), "bindfs": ("unnamed files", "rename flags"),
                    "exfat": ("unnamed files",), "fat32": ("unnamed files",)}


def feature_refusals(trace_file):
    """How often each feature was refused in an strace -f -o file."""
    counts = dict.fromkeys(FEATURE_REFUSALS, 0)
    for _, call in joined_strace_calls(trace_file):
        for feature, pattern in FEATURE_REFUSALS.items():
            if re.match(pattern, call):
                counts[feature] += 1
    return counts


FILE_SYSTEM_ROWS = {"ext4": (None, True), "xfs": (None, True), "btrfs": (None, True), "tmpfs": (None, True),
                    "ntfs": (None, True), "exfat": ("exFAT", True), "fat32": ("FAT", False), "bindfs": (None, True)}


def refused_with_nothing_left(box, slug, row, wanted_words, wrapper=()):
    """refused_build, and nothing of the build left in the staging folder. The folder itself may
    stand empty until the next install or start sweeps it: a FUSE disk lets go of a mark removed
    while open only after its close returned, when the disk gets to it."""
    error = refused_build(box, slug, row, wanted_words, wrapper)
    staging = box.root / ".staging"
    expect(not staging.exists() or not names_in(staging), f"{row}: left {names_in(staging)} in .staging")
    return error


def sparse_tar_gz(path, name, size):
    """A tar.gz holding bin/game and a file of `size` bytes that is all hole: GNU tar's sparse
    entry, a few kilobytes whatever the size."""
    with tempfile.TemporaryDirectory() as folder:
        (Path(folder) / "bin").mkdir()
        (Path(folder) / "bin" / "game").write_bytes(b"#!/bin/sh\n")
        big = Path(folder) / name
        big.parent.mkdir(parents=True, exist_ok=True)
        with open(big, "wb") as file:
            file.truncate(size)
        subprocess.run(["tar", "--sparse", "--format=gnu", "-czf", str(path), "-C", folder, "bin/game", name],
                       check=True)


def named_temporaries_renamed(trace_file, folder):
    """Every named temporary (".tolvane-copy-...") made in `folder` or below and renamed to its
    name, in an strace -f -y file: its path and whether it was flushed before the rename."""
    made, renamed = {}, []
    for _, call in joined_strace_calls(trace_file):
        opened = re.match(r'openat\(\d+<([^>]*)>, "(\.tolvane-copy-[a-z0-9]{12})", [^)]*O_CREAT[^)]*\)\s+= (\d+)', call)
        if opened and opened.group(1).startswith(str(folder)):
            made[opened.group(3)] = [os.path.join(opened.group(1), opened.group(2)), False]
        sync = re.match(r"f(?:data)?sync\((\d+)<([^>]*)>\)\s+= 0$", call)
        if sync and sync.group(1) in made and made[sync.group(1)][0] == sync.group(2):
            made[sync.group(1)][1] = True
        moved = re.match(r'renameat2?\(\d+<([^>]*)>, "(\.tolvane-copy-[a-z0-9]{12})", \d+<[^>]*>, "[^"]*"(?:, \w+)?\)\s+= 0$',
                         call)
        if moved:
            path = os.path.join(moved.group(1), moved.group(2))
            renamed += [[path, flushed] for temporary, flushed in made.values() if temporary == path]
    return renamed


def entries_made_under(trace_file, folder):
    """The paths (relative to `folder`) an strace -f -y file shows made in `folder` or below:
    files created, folders made, and names a rename or a link gave."""
    made = []
    named = re.compile(r'(?:\d+<([^>]*)>|AT_FDCWD), "((?:[^"\\]|\\.)*)"')
    for _, call in joined_strace_calls(trace_file):
        kind = call.split("(", 1)[0]
        if re.search(r"\)\s+= -1", call) or (kind == "openat" and "O_CREAT" not in call):
            continue
        if kind not in ("openat", "mkdir", "mkdirat", "rename", "renameat", "renameat2", "link", "linkat",
                        "symlink", "symlinkat"):
            continue
        names = named.findall(call)
        # A rename or a link gives its last name.
        for directory, entry in names[-1:] if kind.startswith(("rename", "link")) else names:
            path = Path(directory or "/") / entry
            if path.is_relative_to(folder):
                made.append(str(path.relative_to(folder)))
    return made


def what_a_disk_cannot_hold_of_names_and_sizes(box, kind, name, builds):
    """Each build holding a name the disk refuses (`builds`: archive, path, what the message names,
    whether the refusal comes before unpacking) is refused saying so, the download kept and
    nothing of the build left; one known before unpacking makes not even the file before it in the
    archive. Files made whole under a named temporary are flushed before they take their names; on
    FAT a file of 4 GiB or more is refused."""
    for index, (archive, bad_path, words, before) in enumerate(builds):
        slug = f"named-{kind}-{archive.replace('.', '')}"
        row = f"{archive} with {bad_path} on {name}"
        files = {"bin/game": b"#!/bin/sh\n", "data/common.pak": b"common", bad_path: b"bad"}
        if archive == "zip":
            write_zip(box.fixtures / "builds" / f"{slug}-1.0.0.zip", files)
            box.add_game(slug, f"{slug}-1.0.0.zip", "zip", 843 + index, exec_hint="bin/game")
        else:
            add_tar_game(box, slug, files, 843 + index, "1.0.0")
        trace = box.dir / f"{slug}.trace"
        wrapper = ["strace", "-f", "-qq", "-y", "-o", str(trace), "-e",
                   "trace=openat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,symlink,symlinkat"]
        refused_with_nothing_left(box, slug, row, [name, words, bad_path], wrapper)
        staging = box.root / ".staging"
        # The staging folder, its mark and the launcher's probes are no part of the build.
        made = [path for path in entries_made_under(trace, staging)
                if len(Path(path).parts) > 1 and not any(part.startswith(".tolvane") for part in Path(path).parts[1:])]
        if before:
            expect(not made, f"{row}: made {made} before the refusal")
        else:
            expect("bin/game" in [str(Path(*Path(path).parts[1:])) for path in made],
                   f"{row}: refused before unpacking, though no survey was to read the tar.gz here: {made}")
    # The named-temporary road: each file made whole there is flushed before its rename.
    trace = box.dir / f"named-temporaries-{kind}.trace"
    add_tar_game(box, f"plain-{kind}", the_game("1.0.0"), 841, "1.0.0")
    host = box.install(f"plain-{kind}", wrapper=["strace", "-f", "-qq", "-y", "-o", str(trace), "-e",
                                                 "trace=openat,fsync,fdatasync,rename,renameat,renameat2"])
    expect(host.phases(f"plain-{kind}")[-1] == "done", f"install on {name}: {host.last_progress(f'plain-{kind}')}")
    renamed = named_temporaries_renamed(trace, box.root)
    expect(renamed, f"install on {name}: no file was made whole under a named temporary")
    late = [path for path, flushed in renamed if not flushed]
    expect(not late, f"install on {name}: {len(late)} of {len(renamed)} named temporaries renamed unflushed: {late[:3]}")
    if name == "FAT":
        sparse_tar_gz(box.fixtures / "builds" / "huge-1.0.0.tar.gz", "data/huge.pak", 4 * 1024 ** 3 + 1024 * 1024)
        box.add_game("huge", "huge-1.0.0.tar.gz", "tar.gz", 842, exec_hint="bin/game")
        refused_with_nothing_left(box, "huge", "a file of 4 GiB on FAT", [name, "a file of 4.3 GB", "data/huge.pak"])


def a_small_disk_takes_a_game_that_fits(box):
    """On a 64 MiB stick: a game that fits installs; one that does not is refused naming what it
    needs and what is free, the download kept."""
    box.add_zip_game("small-fits", {"bin/game": b"#!/bin/sh\n", "data/level.pak": pattern_bytes(1_000_000, "small")},
                     850)
    host = box.install("small-fits")
    expect(host.phases("small-fits")[-1] == "done", f"1 MB game on a 64 MiB disk: {host.last_progress('small-fits')}")
    box.expect_installed_whole("small-fits", 850)
    # 100 MB of zeros: a small download that does not fit unpacked.
    archive = box.fixtures / "builds" / "small-big-1.0.0.zip"
    write_zip(archive, {"bin/game": b"#!/bin/sh\n", "data/zeros.pak": bytes(100_000_000)}, stored=False)
    box.add_game("small-big", archive.name, "zip", 851, exec_hint="bin/game")
    error = refused_with_nothing_left(box, "small-big", "100 MB game on a 64 MiB disk", ["free space"])
    sizes = re.search(r"needs ([\d.]+) MB and ([\d.]+) MB is free", error)
    expect(sizes and float(sizes.group(1)) > 100 and 40 < float(sizes.group(2)) < 67.2,
           f"100 MB game on a 64 MiB disk: {error}")


# Disks and what each row of what_a_disk_cannot_hold_of_names_and_sizes takes: kind, mount options,
# image size, the file system's name in messages, and builds with a name it refuses (archive, path,
# what it is said to refuse, whether before unpacking). A zip never holds ":" or a trailing dot: its
# reader drops names Windows can't hold. A tar.gz is read before unpacking only on a disk without
# links or with names differing in case taken for one; NTFS has both, so there the name is met
# where it is unpacked.
HOLDING_ROWS = [
    ("exfat", (), None, "exFAT", [("tar.gz", "data/a:b.pak", 'a name with ":"', True)]),
    # Large enough that a file of 4 GiB gets past the free-space check, to the disk itself.
    ("fat32", (), 6 * 1024 ** 3, "FAT", [("tar.gz", "data/a:b.pak", 'a name with ":"', True),
                                        ("zip", "data/été.pak", 'a name with "é"', True)]),
    # As desktops mount NTFS.
    ("ntfs", ("windows_names",), None, "NTFS", [("tar.gz", "data/level.", 'a name ending in "."', False)]),
]


def what_the_disks_cannot_hold(box, failures):
    """The rows of names and sizes a disk can't hold, and a small disk."""
    for kind, options, size, name, builds in HOLDING_ROWS:
        row = f"{kind}{'/' + ','.join(options) if options else ''}"
        try:
            with disks.mounted(kind, box.root, size=size, options=options):
                what_a_disk_cannot_hold_of_names_and_sizes(box, kind, name, builds)
        except (CaseFailure, disks.DiskUnavailable) as error:
            failures.append(f"{row}: {error}")
            print(f"  FAIL ROW {row}: {error}", flush=True)
        (box.local_dir / "installs.json").unlink(missing_ok=True)
    try:
        with disks.mounted("exfat", box.root, size=64 * 1024 * 1024):
            a_small_disk_takes_a_game_that_fits(box)
    except (CaseFailure, disks.DiskUnavailable) as error:
        failures.append(f"64 MiB exfat: {error}")
        print(f"  FAIL ROW 64 MiB exfat: {error}", flush=True)
    (box.local_dir / "installs.json").unlink(missing_ok=True)


@case
def every_operation_on_the_file_systems_users_keep_games_on(box):
    """File system × operation, each disk mounted as the install folder: a kept download moved
    onto it, install of a zip (resuming it), a tar.gz and a single file, update, verify, Repair,
    Play and uninstall (its mark taken first), nothing of the launcher's left, and each feature the
    disk lacks refused once in the install's run, its fallback taken at once after; on exFAT and FAT
    also what they can't hold (links, names differing in case) refused before unpacking with
    the download kept, a case-only rename in an update, and the file to run chosen by the
    archive's modes. Then names and sizes a disk refuses (":" on exFAT and FAT and "é" on FAT,
    before unpacking; a trailing dot on NTFS mounted with windows_names, where it is unpacked; a
    file of 4 GiB on FAT), files made whole under a named
    temporary flushed before their rename, and a 64 MiB disk."""
    failures = []
    for kind, (name, appends) in FILE_SYSTEM_ROWS.items():
        try:
            with disks.mounted(kind, box.root):
                try:
                    marked = every_operation_on(box, kind, appends)
                    if name:
                        what_a_disk_without_links_or_case_cannot_hold(box, kind, name)
                        names_as_the_disk_folds_them(box, kind, name)
                    expect(marked, "uninstall: its mark never took its name")
                except CaseFailure as error:
                    failures.append(f"{kind}: {error}")
                    print(f"  FAIL ROW {kind}: {error}", flush=True)
                # The next disk starts from an empty list of games.
                (box.local_dir / "installs.json").unlink(missing_ok=True)
        except disks.DiskUnavailable as reason:
            # A row that can't run fails as one that ran wrong does.
            if may_skip():
                box.suite.skipped.append(f"{box.dir.name}: {reason}")
                print(f"  SKIPPED ROW {reason}", flush=True)
            else:
                failures.append(f"can't run {reason}")
                print(f"  FAIL ROW can't run {reason}", flush=True)
    what_the_disks_cannot_hold(box, failures)
    expect(not failures, "; ".join(failures))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--source", type=Path, default=Path(__file__).resolve().parents[2])
    parser.add_argument("--keep", action="store_true", help="keep each case's folder")
    parser.add_argument("--sweep", choices=("sample", "full", "off"), default="sample",
                        help="cut points of each operation: a few (sample), --sweep-points each (full) or none")
    parser.add_argument("--sweep-points", type=int, help=f"points per operation and fault (full: {SWEEP_FULL_POINTS})")
    parser.add_argument("--sweep-jobs", type=int, default=3, help="operations swept side by side")
    parser.add_argument("--sweep-point", action="append", default=[], metavar="OPERATION/FAULT/CALL@N",
                        help="run this one cut point alone (printed by a failing point)")
    parser.add_argument("--skip", action="append", default=[], metavar="PART",
                        help="leave out the cases whose names contain this (ctest runs them apart)")
    parser.add_argument("only", nargs="*", help="run the cases whose names contain one of these")
    options = parser.parse_args()
    sweep = argparse.Namespace(mode=options.sweep, points=options.sweep_points, point=[])
    for point in options.sweep_point:
        operation, _, rest = point.partition("/")
        fault, _, call = rest.partition("/")
        if operation not in dict(SWEEP_OPERATIONS) or fault not in cut_points.FAULTS:
            parser.error(f"--sweep-point {point}: not OPERATION/FAULT/CALL@N")
        cut_points.parse_point(call)
        sweep.point.append((operation, fault, call))
        options.only.append(f"cut_points_of_{operation}")
    # shutil.rmtree recurses once per level, and the deep-tree cases go 1,100 levels down.
    sys.setrecursionlimit(10000)
    suite = Suite(options.build.resolve(), options.source.resolve(), options.keep)
    suite.sweep, suite.sweep_counts = sweep, {}
    for tool in ("strace", "prlimit", "bsdtar"):
        if not shutil.which(tool):
            print(f"{tool} is missing (scripts/setup-deps.sh installs it)")
            print("0 passed, 1 failed")
            return 1
    for stale in ABSOLUTE_TARGETS:
        Path(stale).unlink(missing_ok=True)
    cases = list(CASES)
    cases += [hostile_case(name, kind, builder) for name, kind, builder in EXTRA_HOSTILE]
    cases += corpus_cases(suite)
    started = time.monotonic()

    def run_case(function):
        name = function.__name__
        began = time.monotonic()
        box = None
        try:
            box = Sandbox(suite, name)
            note = function(box)
            # A case skipped as the switch allows is no pass: the summary counts it apart.
            if note and note.startswith("skipped: "):
                print(f"SKIP {name}: {note.removeprefix('skipped: ')}", flush=True)
                return None
            print(f"PASS {name} ({time.monotonic() - began:.1f} s){': ' + note if note else ''}", flush=True)
            return True
        except CaseFailure as error:
            print(f"FAIL {name}: {error}", flush=True)
        except disks.DiskUnavailable as reason:
            try:
                cannot_run(box, str(reason))
                print(f"SKIP {name}: {reason}", flush=True)
                return None
            except CaseFailure as error:
                print(f"FAIL {name}: {error}", flush=True)
        except Exception:
            print(f"FAIL {name}: {traceback.format_exc().strip().splitlines()[-1]}", flush=True)
            if options.keep:
                traceback.print_exc()
        finally:
            if box:
                box.close()
        return False

    chosen = [f for f in cases if (not options.only or any(part in f.__name__ for part in options.only))
              and not any(part in f.__name__ for part in options.skip)]
    sweeps = [f for f in chosen if f.__name__.startswith("cut_points_of_")]
    outcomes = [run_case(function) for function in chosen if function not in sweeps]
    # The sweep's operations run side by side, each in its own sandbox: a point waits on strace
    # and the host, not on the processor.
    if sweep.mode != "off" and sweeps:
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.sweep_jobs) as pool:
            outcomes += list(pool.map(run_case, sweeps))
    passed, failed = outcomes.count(True), outcomes.count(False)
    if not options.keep:
        shutil.rmtree(suite.work, ignore_errors=True)
    else:
        print(f"case folders kept in {suite.work}", flush=True)
    if suite.sweep_counts:
        counts = suite.sweep_counts.values()
        print(f"cut points: {sum(c[0] for c in counts)} run, {sum(c[1] for c in counts)} failed, "
              f"{sum(c[2] for c in counts)} not reached", flush=True)
    print(f"all cases took {time.monotonic() - started:.0f} s", flush=True)
    for skip in suite.skipped:
        print(f"SKIPPED ({MAY_SKIP}=1) {skip}", flush=True)
    skips = f", {len(suite.skipped)} skipped" if suite.skipped else ""
    print(f"{passed} passed, {failed} failed{skips}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
