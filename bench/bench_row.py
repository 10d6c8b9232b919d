"""The rows of bench/run.sh's report for the Python benchmarks, as bench/bench_row.h prints them:
"bench-row<TAB>benchmark<TAB>ours<TAB>baseline<TAB>ratio<TAB>goal<TAB>met"."""
import time

# Above this 1-minute load average a timing is not trusted to meet or miss its goal.
QUIET_LOAD = 2.0


def load_average():
    with open("/proc/loadavg") as load:
        return float(load.read().split()[0])


def wait_for_quiet(longest=180.0):
    """Waits, up to `longest` seconds, until the 1-minute load is at most half the quiet bound: the
    threads of a run before (removals waiting for the disk count too) leave a load behind that
    takes minutes to fade. Gives the load it ended at."""
    deadline = time.monotonic() + longest
    while load_average() > QUIET_LOAD / 2 and time.monotonic() < deadline:
        time.sleep(5)
    return load_average()


def met_text(met, load=None):
    """"yes", "no", "-" without a goal, or "unscored (load L)" for a timing taken on a busy machine."""
    if met is None:
        return "-"
    if load is not None and load > QUIET_LOAD:
        return "unscored (load %.1f)" % load
    return "yes" if met else "no"


def row(benchmark, ours, baseline, ratio, goal, met, load=None):
    """One row; ratio is None where the baseline gave nothing to divide by, met None where there is no
    goal, load the highest load its timings were taken at."""
    ratio_text = "-" if ratio is None else "%.2f" % ratio
    print("\t".join(["bench-row", benchmark, ours, baseline, ratio_text, goal, met_text(met, load)]), flush=True)


def failed_row(benchmark, baseline, goal, why):
    """The row of a figure whose run failed: no figure, and its goal not met."""
    print("\t".join(["bench-row", benchmark, "no figure (%s)" % why, baseline, "-", goal, "no"]), flush=True)


def median(values):
    """The middle value (the upper one of an even count), as bench_row.h takes it."""
    return sorted(values)[len(values) // 2]


def paired_ratio(ours, theirs):
    """The median of the per-round ratios of two sides measured in the same rounds."""
    return median([mine / their for mine, their in zip(ours, theirs)])
