"""Real disks of the file systems users keep games on, mounted for a fault case.

`mounted(kind, point)` makes the disk (an image made by the file system's own mkfs in a
temporary folder, or a tmpfs, or a FUSE pass-through over a folder), mounts it on `point`,
yields it and always unmounts it and removes what it made; mount() and release() do the same
for a disk that outlives one block (the cut-point sweep mounts one again for each point). A missing tool or a machine
where it can't be mounted raises DiskUnavailable naming the disk and the reason, which fails the case (the
fault suite lets a developer's machine skip it by TOLVANE_TESTS_MAY_SKIP=1); scripts/setup-deps.sh installs every tool.
"""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

# What users keep games on: loop-mounted kernel file systems, a memory disk, and the FUSE file
# systems of disks shared with Windows, sticks and SD cards, and network or encrypted folders.
KINDS = ("ext4", "xfs", "btrfs", "tmpfs", "ntfs", "exfat", "fat32", "bindfs")

# Room for a row's games beside the free space the installer leaves; the images are sparse.
IMAGE_BYTES = 640 * 1024 * 1024

# A mount shows within this unless it hangs, however starved the machine.
MOUNT_HANG_GUARD = 300  # seconds

TOOLS = {
    "ext4": ["mkfs.ext4"], "xfs": ["mkfs.xfs"], "btrfs": ["mkfs.btrfs"], "tmpfs": [],
    "ntfs": ["mkntfs", "ntfslabel", "ntfs-3g"], "exfat": ["mkfs.exfat", "tune.exfat", "mount.exfat-fuse", "losetup"],
    "fat32": ["mkfs.fat", "fusefat"], "bindfs": ["bindfs"],
}


class DiskUnavailable(Exception):
    """The disk can't be made here: the text names the disk and says why."""


def random_serial(bits):
    """A volume serial of its own. The tools take theirs from the clock, so two disks made in one
    second (as parallel cases make them) would share one, which disks made apart never do, and a
    launcher telling disks by their serial would take one for the other."""
    return int.from_bytes(os.urandom(8), "big") >> (64 - bits)


def missing_tools(kind):
    return [tool for tool in TOOLS[kind] if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")]


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise DiskUnavailable(f"{' '.join(command)}: {(done.stderr or done.stdout).strip()[-300:]}")


def wait_mounted(point):
    # FUSE daemons answer before the kernel shows the mount.
    deadline = time.monotonic() + MOUNT_HANG_GUARD
    while not os.path.ismount(point):
        if time.monotonic() > deadline:
            raise DiskUnavailable(f"{point} did not show as mounted in {MOUNT_HANG_GUARD} s")
        time.sleep(0.05)


def unmount(point):
    for attempt in range(50):
        if not os.path.ismount(point):
            return
        if subprocess.run(["umount", str(point)], capture_output=True).returncode == 0:
            continue
        # Busy for a moment after a host ended: a lazy unmount lets go once it is free.
        if attempt == 49:
            subprocess.run(["umount", "-l", str(point)], capture_output=True)
        time.sleep(0.1)


# Mounted disks: mount point -> (the folder holding its image, its loop device or None).
MOUNTED = {}


def mount(kind, point, size=None, options=()):
    """Mounts a fresh disk of `kind` on `point` (made when missing, which must be empty); its
    image lies in a folder of its own outside `point`, so copies of the tree above never take it.
    `size` in bytes sets the image's (sparse) size, `options` the mount's options (as ntfs-3g's
    "windows_names", which desktops mount NTFS with). release() or release_under() undoes it."""
    try:
        return mount_disk(kind, Path(point), size, options)
    except DiskUnavailable as reason:
        raise DiskUnavailable(f"{kind}: {reason}") from None


def mount_disk(kind, point, size, options):
    if os.geteuid() != 0:
        raise DiskUnavailable("mounting needs root")
    missing = missing_tools(kind)
    if missing:
        raise DiskUnavailable(f"{', '.join(missing)} not installed (scripts/setup-deps.sh installs it)")
    point.mkdir(parents=True, exist_ok=True)
    aside = Path(tempfile.mkdtemp(prefix=f"tolvane-disk-{kind}-"))
    image = aside / "disk.img"
    MOUNTED[point] = (aside, None)
    try:
        if kind not in ("tmpfs", "bindfs"):
            with open(image, "wb") as disk:
                disk.truncate(size or IMAGE_BYTES)
        if options and kind != "ntfs":
            raise DiskUnavailable("mount options are only passed to ntfs-3g")
        if kind in ("ext4", "xfs", "btrfs"):
            run({"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-f"],
                 "btrfs": ["mkfs.btrfs", "-q", "-f"]}[kind] + [str(image)])
            run(["mount", "-o", "loop", str(image), str(point)])
        elif kind == "tmpfs":
            run(["mount", "-t", "tmpfs", "-o", "size=1g", "tolvane-disk", str(point)])
        elif kind == "ntfs":
            run(["mkntfs", "-q", "-F", "-f", str(image)])
            run(["ntfslabel", f"--new-serial={random_serial(64):016x}", str(image)])
            run(["ntfs-3g"] + (["-o", ",".join(options)] if options else []) + [str(image), str(point)])
        elif kind == "exfat":
            # exfat-fuse reads a block device only.
            run(["mkfs.exfat", str(image)])
            run(["tune.exfat", "-I", f"0x{random_serial(32):08x}", str(image)])
            loop = subprocess.run(["losetup", "-f", "--show", str(image)], capture_output=True,
                                  text=True).stdout.strip()
            if not loop:
                raise DiskUnavailable("no loop device for the exFAT image")
            MOUNTED[point] = (aside, loop)
            run(["mount.exfat-fuse", loop, str(point)])
        elif kind == "fat32":
            run(["mkfs.fat", "-F", "32", "-i", f"{random_serial(32):08x}", str(image)])
            run(["fusefat", "-o", "rw+", str(image), str(point)])
        elif kind == "bindfs":
            (aside / "under").mkdir()
            run(["bindfs", str(aside / "under"), str(point)])
        else:
            raise DiskUnavailable(f"no such disk kind: {kind}")
        wait_mounted(point)
    except BaseException:
        release(point)
        raise
    return point


# Sticks as the desktop mounts them, from their device: the FUSE program and how each makes a
# stick with a volume label (sticks of one brand often carry one).
# The tools take their serial from the clock, so two sticks made in one second may share one:
# each gets a random one, as sticks made apart have.
STICKS = {
    "exfat": (["mkfs.exfat", "-L", "{label}", "{image}"], ["tune.exfat", "-I", "0x{serial:08x}", "{image}"],
              ["mount.exfat-fuse"]),
    "ntfs": (["mkntfs", "-q", "-F", "-f", "-L", "{label}", "{image}"],
             ["ntfslabel", "--new-serial={serial:016x}", "{image}"], ["ntfs-3g"]),
    # fusefat names every disk "fusefat" in the mount table; the desktop's mount names the device.
    "fat32": (["mkfs.fat", "-F", "32", "-i", "{serial:08x}", "-n", "{label}", "{image}"], [],
              ["fusefat", "-o", "rw+,fsname={device}"]),
}


def make_stick(kind, image, label):
    """A fresh stick of `kind` (exfat, ntfs, fat32) in the sparse file `image`, labelled `label`;
    each one made gets a volume id of its own."""
    if os.geteuid() != 0:
        raise DiskUnavailable("mounting needs root")
    tools = [command[0] for command in STICKS[kind] if command] + ["losetup"]
    missing = [tool for tool in tools if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")]
    if missing:
        raise DiskUnavailable(f"{kind}: {', '.join(missing)} not installed (scripts/setup-deps.sh installs it)")
    with open(image, "wb") as disk:
        disk.truncate(IMAGE_BYTES)
    serial = random_serial(64 if kind == "ntfs" else 32)
    for command in STICKS[kind][:2]:
        if command:
            run([word.format(label=label, image=image, serial=serial) for word in command])
    return Path(image)


def plug(kind, image, point):
    """Mounts the stick in `image` on `point` through a loop device, its FUSE program running in
    the background; unplug() or release() undoes it, the image stays."""
    point = Path(point)
    point.mkdir(parents=True, exist_ok=True)
    loop = subprocess.run(["losetup", "-f", "--show", str(image)], capture_output=True, text=True).stdout.strip()
    if not loop:
        raise DiskUnavailable(f"{kind}: no loop device for {image}")
    MOUNTED[point] = (None, loop)
    try:
        run([word.format(device=loop) for word in STICKS[kind][2]] + [loop, str(point)])
        wait_mounted(point)
    except BaseException:
        release(point)
        raise
    return point


def unplug(point):
    """Unmounts the stick on `point` and lets go of its loop device; its image stays."""
    release(point)


def fuse_program(point):
    """The pid of the FUSE program serving the mount on `point`."""
    for entry in Path("/proc").iterdir():
        try:
            words = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if entry.name.isdigit() and os.fsencode(str(point)) in words:
            return int(entry.name)
    raise DiskUnavailable(f"no FUSE program serves {point}")


def release(point):
    """Unmounts the disk mounted on `point` and removes its image and loop device."""
    point = Path(point)
    unmount(point)
    aside, loop = MOUNTED.pop(point, (None, None))
    if loop:
        subprocess.run(["losetup", "-d", loop], capture_output=True)
    if aside:
        shutil.rmtree(aside, ignore_errors=True)


def release_under(folder):
    """Releases every disk mounted at or below `folder`, deepest first."""
    folder = Path(folder)
    for point in sorted((p for p in MOUNTED if p == folder or folder in p.parents), key=lambda p: len(p.parts),
                        reverse=True):
        release(point)


@contextlib.contextmanager
def mounted(kind, point, size=None, options=()):
    """A fresh disk of `kind` mounted on `point` for the block, always released after."""
    mount(kind, point, size, options)
    try:
        yield Path(point)
    finally:
        release(point)
