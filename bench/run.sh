#!/usr/bin/env bash
# Runs every benchmark of the project, each against its baseline (runs alternate inside each
# benchmark, and a ratio is the median of the rounds' own), and writes one Markdown table with the
# core count, the load and the date. A benchmark that fails or is not built shows a failed row, and
# the run then ends with an error once the report is written, as a test that can't run fails.
# Not part of CI. Usage: bench/run.sh [report file, default BUILD/bench-report.md]
# Environment: TOLVANE_BUILD_DIR (default build), TOLVANE_BENCH_MIB (size of the large game and
# download, default 1024), TOLVANE_BENCH_ROUNDS (rounds of the large ones, default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TOLVANE_BUILD_DIR:-build}
report=${1:-$build/bench-report.md}

# The window benchmark needs a display: one Xvfb for the whole run.
if [[ -z "${DISPLAY:-}" && -z "${TOLVANE_BENCH_UNDER_XVFB:-}" ]]; then
  export TOLVANE_BENCH_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

# One entry per benchmark: "name|program|arguments". A benchmark prints its rows as
# "bench-row<TAB>benchmark<TAB>ours<TAB>baseline<TAB>ratio<TAB>goal<TAB>met" (bench/bench_row.h).
mib=${TOLVANE_BENCH_MIB:-1024}
rounds=${TOLVANE_BENCH_ROUNDS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench.XXXXXX")
benchmarks=(
  "store calls, image cache, first snapshot|$build/bench/tolvane_bench|"
  "download and verify|$build/bench/tolvane_download_bench|$mib $rounds"
  "installation and hashing|$build/bench/tolvane_install_bench|$mib $work/install $rounds"
  "executable search over link archives|$build/bench/tolvane_exec_search_bench|$work/exec"
  "executable search over hostile archives at scale|bench/exec_search_scale_bench.py|$build $work/exec-scale"
  "flushing an unpacked game|$build/bench/tolvane_flush_bench|$mib $work/flush $rounds"
  "a game folder's links found at start|$build/bench/tolvane_game_links_bench|$work/links 7 100000"
  "whole install road|bench/game_install_bench.py|$build/tolvane-headless $((mib / 4)),$mib $work/road $rounds"
  "many small files: install, verify, update|bench/many_files_bench.py|$build 20000,200000 $work/many $rounds"
  "first paint and idle memory|bench/window_bench.py|$build 8"
  "catalog growth in the page|bench/catalog_bench.js|5"
  "idle CPU at rest per view and painting path|bench/idle_bench.py|$build 20"
  "watching a game whose children come and go|bench/game_watch_bench.py|$build 20"
)

rows=()
# The rows without a figure: any makes the run fail.
unmeasured=()
log=$(mktemp)
trap 'rm -rf "$log" "$work"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for entry in "${benchmarks[@]}"; do
  IFS='|' read -r name program arguments <<<"$entry"
  if [[ ! -x "$program" ]]; then
    rows+=("| $name | no figure (not built) | | | | no | |")
    unmeasured+=("$name (not built)")
    continue
  fi
  echo "== $name" >&2
  # The machine may be shared: each figure is shown with the load it was measured under.
  load_at_start=$(cut -d' ' -f1 /proc/loadavg)
  # shellcheck disable=SC2086 # the arguments are words
  failed=0
  if ! "$program" $arguments >"$log" 2>&1; then
    echo "   (ended with an error; its rows so far follow)" >&2
    failed=1
  fi
  load=$load_at_start-$(cut -d' ' -f1 /proc/loadavg)
  grep -v '^bench-row' "$log" | sed 's/^/   /' >&2 || true
  found=0
  while IFS=$'\t' read -r _ benchmark ours baseline ratio goal met; do
    # A "|" inside a cell (a shell pipeline) would end the cell.
    benchmark=${benchmark//|/\\|}
    baseline=${baseline//|/\\|}
    rows+=("| $benchmark | $ours | $baseline | $ratio | $goal | $met | $load |")
    if [[ $ours == *"no figure"* ]]; then
      unmeasured+=("$benchmark")
    fi
    found=1
  done < <(grep '^bench-row' "$log" || true)
  if [[ $failed == 1 ]]; then
    rows+=("| $name | no figure (ended with an error, see its output) | | | | no | $load |")
    unmeasured+=("$name (ended with an error)")
  elif [[ $found == 0 ]]; then
    rows+=("| $name | no figure (see its output) | | | | no | $load |")
    unmeasured+=("$name (no rows)")
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# The machine a figure was taken on: the same code measures differently on another CPU.
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
cpu_model=${cpu_model:-unknown CPU}

mkdir -p "$(dirname "$report")"
{
  echo "# Benchmark report"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $cpu_model, $(nproc) cores, load average $load_before before and $load_after after;"
  echo "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown). Ratio: ours over the baseline, lower is better;"
  echo "load: the 1-minute load average when the benchmark started and when it ended."
  echo
  echo "| benchmark | ours | baseline | ratio | goal | met? | load |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$report"
echo "Written to $report" >&2
if ((${#unmeasured[@]})); then
  echo "Rows without a figure:" >&2
  printf '  %s\n' "${unmeasured[@]}" >&2
  exit 1
fi
