#!/usr/bin/env bash
# Sets up a fresh machine, builds the launcher and starts it offline on the bundled fixtures.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh

build_dir=${TOLVANE_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target tolvane-launcher

export TOLVANE_FIXTURES=${TOLVANE_FIXTURES:-1}
export TOLVANE_FIXTURES_DIR=${TOLVANE_FIXTURES_DIR:-$PWD/fixtures}

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting the launcher under Xvfb." >&2
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tolvane-launcher" "$@"
fi
exec "$build_dir/tolvane-launcher" "$@"
