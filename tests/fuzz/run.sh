#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for the given seconds each, from its seed corpus.
#   bash tests/fuzz/run.sh [build-fuzz] [seconds]
# New inputs go to a scratch folder, never into the seeds; a crashing input is kept in
# <build>/findings/<harness>/ and its report printed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build_dir=$(realpath "${1:-build-fuzz}")
seconds=${2:-5}

passed=0
failed=0
# Harnesses that read files write them here: in memory where /dev/shm allows.
scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch/files"
mkdir -p "$TMPDIR"
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  fuzzer="$build_dir/${name}_fuzz"
  findings="$build_dir/findings/$name"
  mkdir -p "$scratch/$name" "$findings"
  log="$build_dir/findings/$name.log"
  if [[ -x "$fuzzer" ]] && (cd "$scratch" && "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" "$scratch/$name" "$seeds") >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ok (${runs:-?} runs in ${seconds}s)"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED (log $log)"
    tail -n 40 "$log"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
