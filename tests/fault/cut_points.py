"""Cut points of an operation: the system calls that change the disk, as an strace run saw them,
and where a fault injected at one of them landed.

strace's `inject=SET:...:when=N` counts each system call of SET on its own, and in each thread
on its own: it fires at the N-th call of that name in whichever thread makes one first. A point is
therefore a call name and its ordinal in its thread (`renameat2@3`), taken from a run without
faults; the faulted run is traced too, so that where the fault really landed can be told."""

import re
from pathlib import Path

# The calls that change the disk; open and openat count only with O_CREAT or O_TMPFILE, and the
# writes, copies and flushes only on a file (not a pipe or socket).
DISK_CALLS = ("rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "link", "linkat", "symlink",
              "symlinkat", "mkdir", "mkdirat", "open", "openat", "creat", "write", "pwrite64", "writev", "pwritev",
              "pwritev2", "sendfile", "copy_file_range", "fsync", "fdatasync")
ON_A_DESCRIPTOR = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "sendfile", "copy_file_range", "fsync",
                   "fdatasync"}
FAULTS = {"kill": "signal=KILL", "EIO": "error=EIO", "ENOSPC": "error=ENOSPC"}
POINT_FORM = re.compile(r"(?P<name>[a-z0-9_]+)@(?P<ordinal>[0-9]+)")
LINE_FORM = re.compile(r"^(?P<tid>[0-9]+) +(?P<name>[a-z0-9_]+)\((?P<args>.*)$")


class Call:
    """One call of a trace: its thread, name, ordinal among that thread's calls of that name."""

    def __init__(self, tid, name, ordinal, text):
        self.tid, self.name, self.ordinal, self.text = tid, name, ordinal, text

    @property
    def point(self):
        return f"{self.name}@{self.ordinal}"

    @property
    def changes_disk(self):
        args = self.text.split("(", 1)[1] if "(" in self.text else ""
        if self.name in ("open", "openat"):
            return "O_CREAT" in args or "O_TMPFILE" in args
        if self.name in ON_A_DESCRIPTOR:
            # With -y the descriptor reads 5</path>; a pipe or socket reads 1<pipe:[...]>.
            target = self.target_of(1 if self.name in ("sendfile", "copy_file_range") else 0)
            return target is not None and target.startswith("/") and not target.startswith(("/dev/", "/proc/"))
        return True

    def target_of(self, position):
        descriptors = re.findall(r"(?:^|, )-?[0-9]+<([^>]*)>", self.text.split("(", 1)[1])
        return descriptors[position] if position < len(descriptors) else None

    def __str__(self):
        return " ".join(self.text.split())[:160]


def wrapper(trace_file, point=None, fault=None):
    """strace in front of the host: every call of DISK_CALLS traced to `trace_file` with paths,
    and the fault injected at the point when given."""
    command = ["strace", "-f", "-qq", "-y", "-s", "0", "-o", str(trace_file), "-e", "trace=" + ",".join(DISK_CALLS)]
    if point:
        name, ordinal = parse_point(point)
        command += ["-e", f"inject={name}:{FAULTS[fault]}:when={ordinal}"]
    return command


def parse_point(point):
    match = POINT_FORM.fullmatch(point)
    if not match or match["name"] not in DISK_CALLS:
        raise ValueError(f"not a cut point: {point!r} (a call and its ordinal, like renameat2@3)")
    return match["name"], int(match["ordinal"])


def read_trace(trace_file):
    """Every call of the trace in the order the calls began, with its ordinal."""
    calls, seen = [], {}
    for line in Path(trace_file).read_text(errors="replace").splitlines():
        match = LINE_FORM.match(line)
        if not match or "resumed>" in line:
            continue
        key = (match["tid"], match["name"])
        seen[key] = seen.get(key, 0) + 1
        calls.append(Call(match["tid"], match["name"], seen[key], line.split(None, 1)[1]))
    return calls


# The call classes whose first and last calls are always cut: an operation's last steps (its
# record, its mark, its last removals) lie at the ends of their class.
CALL_CLASSES = {
    "rename": ("rename", "renameat", "renameat2"),
    "remove": ("unlink", "unlinkat", "rmdir"),
    "link": ("link", "linkat", "symlink", "symlinkat"),
    "mkdir": ("mkdir", "mkdirat"),
    "create": ("open", "openat", "creat"),
    "write": ("write", "pwrite64", "writev", "pwritev", "pwritev2", "sendfile", "copy_file_range"),
    "flush": ("fsync", "fdatasync"),
}


def spread_points(calls, count, ends=0, class_ends=0):
    """Up to `count` points evenly spread over the calls that changed the disk, in their order,
    and always the first and last `ends` of them and the first and last `class_ends` of each
    call class; each point once, in the order of the calls."""
    points = []
    for call in calls:
        if call.changes_disk and call.point not in points:
            points.append(call.point)
    if count >= len(points):
        return points
    # The middles of `count` equal stretches: a sample of two cuts at a third and two thirds.
    chosen = {points[int((i + 0.5) * len(points) / count)] for i in range(count)}
    chosen.update(points[:ends] + points[len(points) - ends:])
    for names in CALL_CLASSES.values():
        of_class = [point for point in points if parse_point(point)[0] in names]
        chosen.update(of_class[:class_ends] + of_class[len(of_class) - class_ends:])
    return [point for point in points if point in chosen]


def landings(trace_file, point, fault):
    """The calls the fault hit in a faulted run: a kill, the first call at the point; an error,
    each thread's call at the point."""
    name, ordinal = parse_point(point)
    hit = [call for call in read_trace(trace_file) if call.name == name and call.ordinal == ordinal]
    return hit[:1] if fault == "kill" else hit
