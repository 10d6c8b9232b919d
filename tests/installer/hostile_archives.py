#!/usr/bin/env python3
"""Writes hostile and odd archives for the installer tests into the folder given."""
import io
import os
import stat
import struct
import subprocess
import sys
import tarfile
import zipfile
import warnings
import zlib
from pathlib import Path

warnings.simplefilter("ignore")
out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)


def tar_gz(name, members):
    """members: (TarInfo, bytes or None)."""
    with tarfile.open(out / name, "w:gz", format=tarfile.GNU_FORMAT) as archive:
        for info, data in members:
            archive.addfile(info, io.BytesIO(data) if data is not None else None)


def tinfo(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, (data if kind == tarfile.REGTYPE else None)


def zlib_gzip(data):
    packer = zlib.compressobj(6, zlib.DEFLATED, 16 + 15)
    return packer.compress(data) + packer.flush()


def zip_entry(archive, name, data, mode=None, raw_name=None):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    if mode is not None:
        info.create_system = 3
        info.external_attr = mode << 16
    archive.writestr(info, data)
    if raw_name is not None:
        info.filename = raw_name


# Names that must not leave staging, or that Windows cannot hold.
tar_gz("names.tar.gz", [
    tinfo("../escape.txt", data=b"out"),
    tinfo("/abs/x.txt", data=b"abs"),
    tinfo("a/../../up.txt", data=b"up"),
    tinfo("./ok.txt", data=b"ok"),
    tinfo("win\\path.txt", data=b"win"),
    tinfo("caf\udc82.txt", data=b"cp437"),
])

# UTF-8 names in pax headers.
with tarfile.open(out / "pax-utf8.tar.gz", "w:gz", format=tarfile.PAX_FORMAT) as archive:
    info, data = tinfo("\u00fcber/\u00df.txt", data=b"pax")
    archive.addfile(info, io.BytesIO(data))

# A link to the sibling folder, then a file through it.
tar_gz("link-then-file.tar.gz", [
    tinfo("escape", tarfile.SYMTYPE, link="../../sibling"),
    tinfo("escape/pwned.txt", data=b"pwned"),
])
tar_gz("link-absolute-then-file.tar.gz", [
    tinfo("escape", tarfile.SYMTYPE, link=sys.argv[2] if len(sys.argv) > 2 else "/tmp"),
    tinfo("escape/pwned.txt", data=b"pwned"),
])
# A link may be replaced by a file of its name; the file must not go through the link.
tar_gz("link-replaced.tar.gz", [
    tinfo("victim", tarfile.SYMTYPE, link="../../sibling/keep.txt"),
    tinfo("victim", data=b"replaced"),
])
# Links for the executable search: 24 to the folder itself and one to the machine's root; the
# only executable lies five levels down.
tar_gz("exec-links.tar.gz", [tinfo(f"l{number:02}", tarfile.SYMTYPE, link=".") for number in range(24)] + [
    tinfo("root", tarfile.SYMTYPE, link="/"),
    tinfo("a/b/c/d/run", data=b"#!/bin/sh\n", mode=0o755),
])
tar_gz("hardlink-out.tar.gz", [tinfo("hl", tarfile.LNKTYPE, link="../../sibling/keep.txt")])
tar_gz("hardlink-unknown.tar.gz", [tinfo("hl", tarfile.LNKTYPE, link="etc/passwd")])
tar_gz("hardlink-ok.tar.gz", [
    tinfo("a.txt", data=b"shared"),
    tinfo("b.txt", tarfile.LNKTYPE, link="a.txt"),
    tinfo("a.txt", data=b"changed later"),
])
tar_gz("specials.tar.gz", [
    tinfo("fifo", tarfile.FIFOTYPE),
    tinfo("null", tarfile.CHRTYPE),
    tinfo("disk", tarfile.BLKTYPE),
    tinfo("suid", data=b"#!/bin/sh\n", mode=0o6755),
    tinfo("sticky-dir", tarfile.DIRTYPE, mode=0o1777),
    tinfo("world", data=b"w", mode=0o777),
])
# A file where a folder must go: the write of the second entry fails.
tar_gz("file-as-folder.tar.gz", [tinfo("a", data=b"file"), tinfo("a/b.txt", data=b"under")])
with open(out / "garbage.tar.gz", "wb") as bad:
    bad.write(b"\x1f\x8b\x08\x00" + b"\x00" * 6 + b"not deflate data at all" * 10)
# Valid gzip, truncated in the middle of a member.
whole = io.BytesIO()
with tarfile.open(fileobj=whole, mode="w:gz") as archive:
    info, data = tinfo("big.bin", data=os.urandom(300000))
    archive.addfile(info, io.BytesIO(data))
(out / "truncated.tar.gz").write_bytes(whole.getvalue()[:150000])
# Whole gzip, bytes changed inside a member: only the member's checksum at its end tells.
damaged = bytearray(whole.getvalue())
damaged[len(damaged) // 2:len(damaged) // 2 + 64] = bytes(b ^ 0x5A for b in damaged[len(damaged) // 2:len(damaged) // 2 + 64])
(out / "damaged-member.tar.gz").write_bytes(bytes(damaged))
# A tar split over two gzip members, then zero padding: as gzip itself reads it, one stream.
split = io.BytesIO()
with tarfile.open(fileobj=split, mode="w") as archive:
    for name in ("first.txt", "second.txt"):
        info, data = tinfo(name, data=name.encode())
        archive.addfile(info, io.BytesIO(data))
middle = 1024
(out / "two-members.tar.gz").write_bytes(zlib_gzip(split.getvalue()[:middle]) + zlib_gzip(split.getvalue()[middle:])
                                         + bytes(512))

# Zip names.
with zipfile.ZipFile(out / "names.zip", "w") as archive:
    for name in ["../evil.txt", "CON.txt", "a/../b.txt", "/abs/x.txt", "aux.h", "ok\\win\\path.txt",
                 "trailing.", "COM\u00b9.txt", "what?.txt", "lpt9", "c:/drive.txt", "x/..\\..\\up.txt"]:
        zip_entry(archive, name, name.encode())
    archive.writestr(zipfile.ZipInfo("data/"), b"")
    zip_entry(archive, "dup.txt", b"first")
    zip_entry(archive, "dup.txt", b"second")

# Code page 437 name without the UTF-8 flag: 0x82 is e-acute.
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w") as archive:
    zip_entry(archive, "caf_.txt", b"cp437")
raw = buffer.getvalue().replace(b"caf_.txt", b"caf\x82.txt")
(out / "cp437.zip").write_bytes(raw)

with zipfile.ZipFile(out / "modes.zip", "w") as archive:
    zip_entry(archive, "suid", b"#!/bin/sh\n", stat.S_IFREG | 0o6755)
    zip_entry(archive, "plain", b"p", stat.S_IFREG | 0o666)
    zip_entry(archive, "fifo", b"", stat.S_IFIFO | 0o644)
    zip_entry(archive, "links/up", b"../../sibling", stat.S_IFLNK | 0o777)
with zipfile.ZipFile(out / "bad-link.zip", "w") as archive:
    zip_entry(archive, "link", b"\xff\xfe", stat.S_IFLNK | 0o777)

# An entry deeper than the system's path limit (22 folders of 200 bytes), after a plain one.
deep_name = "/".join(["d" * 200] * 22) + "/deep.txt"
tar_gz("deep.tar.gz", [tinfo("ok.txt", data=b"ok"), tinfo(deep_name, data=b"deep")])
with zipfile.ZipFile(out / "deep.zip", "w") as archive:
    zip_entry(archive, "ok.txt", b"ok")
    zip_entry(archive, deep_name, b"deep")

# Zip bombs: one that declares a huge size, one whose real content is large.
def zip_declaring(name, content, declared):
    """A one-entry zip whose zip64 headers declare an uncompressed size it does not hold."""
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed = packer.compress(content) + packer.flush()
    crc = zlib.crc32(content)
    raw = name.encode()
    extra = struct.pack("<HHQQ", 1, 16, declared, len(packed))
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                        len(raw), len(extra)) + raw + extra + packed
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                          len(raw), len(extra), 0, 0, 0, 0, 0) + raw + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
    return local + central + end


(out / "bomb-declared.zip").write_bytes(zip_declaring("bomb.bin", b"\0" * 1000, 1 << 40))
with zipfile.ZipFile(out / "bomb-content.zip", "w", zipfile.ZIP_DEFLATED) as archive:
    for number in range(8):
        archive.writestr(f"zeros-{number}.bin", b"\0" * (4 * 1024 * 1024))

# A CRC error: the stored data's first byte changed.
with zipfile.ZipFile(out / "crc.zip", "w", zipfile.ZIP_STORED) as archive:
    archive.writestr("file.txt", b"checked content")
data = bytearray((out / "crc.zip").read_bytes())
position = data.find(b"checked content")
data[position] ^= 0x20
(out / "crc.zip").write_bytes(bytes(data))

# Encrypted, by the zip tool.
(out / "plain.txt").write_bytes(b"secret")
subprocess.run(["zip", "-q", "-P", "password", str(out / "encrypted.zip"), "plain.txt"], cwd=out, check=True)
(out / "plain.txt").unlink()

# A sparse member declaring 1 GiB, by GNU tar.
sparse = out / "sparse-src"
sparse.mkdir(exist_ok=True)
with open(sparse / "hole.bin", "wb") as hole:
    hole.truncate(1 << 30)
    hole.seek(1 << 29)
    hole.write(b"middle")
subprocess.run(["tar", "-S", "-czf", str(out / "sparse.tar.gz"), "-C", str(sparse), "hole.bin"], check=True)
(sparse / "hole.bin").unlink()
sparse.rmdir()

# Entries without data still take disk space: thousands of empty folders (beside the one file a
# game needs), links whose long targets go into the file list, and the same number of links with
# short targets.
tar_gz("many-folders.tar.gz", [tinfo(f"d{number:05}", tarfile.DIRTYPE, mode=0o755) for number in range(4000)]
       + [tinfo("readme.txt", data=b"folders")])
tar_gz("long-links.tar.gz", [tinfo(f"l{number:04}", tarfile.SYMTYPE, link="t/" * 2000) for number in range(800)]
       + [tinfo("readme.txt", data=b"links")])
tar_gz("short-links.tar.gz", [tinfo(f"l{number:04}", tarfile.SYMTYPE, link="t") for number in range(800)]
       + [tinfo("readme.txt", data=b"links")])

# A zip entry declaring 16 bytes whose data inflates to 4 MiB (its checksum is right).
with zipfile.ZipFile(out / "overlong.zip", "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr("small.txt", b"\0" * (4 * 1024 * 1024))
data = bytearray((out / "overlong.zip").read_bytes())
local = data.find(b"PK\x03\x04")
struct.pack_into("<I", data, local + 22, 16)
central = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, central + 24, 16)
(out / "overlong.zip").write_bytes(bytes(data))
