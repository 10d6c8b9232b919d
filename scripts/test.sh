#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test (window tests under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

build_dir=${TOLVANE_BUILD_DIR:-build}
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR="$werror"
cmake --build "$build_dir" -j "$(nproc)"

if [[ -x scripts/check-fixtures.sh ]]; then
  bash scripts/check-fixtures.sh
fi

# The download queue and worker under ThreadSanitizer: a build of its own, of that one test binary.
tsan_dir=${TOLVANE_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR="$werror" \
  -DTOLVANE_BUILD_SHELL=OFF -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
cmake --build "$tsan_dir" -j "$(nproc)" --target tolvane_download_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$tsan_dir/tests/tolvane_download_tests"

# Fuzzers: clang with libFuzzer, AddressSanitizer and UBSan, in a build folder of their own;
# a few seconds each from the seed corpora (tests/README.md has the longer run).
fuzz_dir=${TOLVANE_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-19 CXX=clang++-19 cmake -S tests/fuzz -B "$fuzz_dir" -G Ninja
cmake --build "$fuzz_dir" -j 6
bash tests/fuzz/run.sh "$fuzz_dir" 5

# Window tests need a display; xvfb-run gives each run its own.
# No retry: every test must pass on its first run, also with every core busy; a test that
# passes only on a second run hides a fault.
xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
