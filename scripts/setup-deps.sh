#!/usr/bin/env bash
# Installs the Debian packages the launcher's build and tests need; skips what is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libicu-dev libzip-dev libarchive-dev libblkid-dev
  libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcpp-httplib-dev zlib1g-dev
  zip unzip tar gzip python3 minisign openssl libarchive-tools curl
  strace util-linux
  # The disks games are kept on, mounted for real by the fault suite.
  e2fsprogs xfsprogs btrfs-progs ntfs-3g exfat-fuse exfatprogs fusefat dosfstools bindfs fuse3
  xvfb xauth webkit2gtk-driver dbus-x11 at-spi2-core
  xdotool x11-utils x11-apps twm
  chromium
  clang-19 libclang-rt-19-dev
)
# Node and npm for the page's tests; a machine with its own Node keeps it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's browser scenarios: playwright-core as pinned in ui/test/package-lock.json.
page_tests="$(cd "$(dirname "$0")/.." && pwd)/ui/test"
if ! node -e '
  const lock = require(process.argv[1] + "/package-lock.json");
  const have = require(process.argv[1] + "/node_modules/playwright-core/package.json");
  process.exit(have.version === lock.packages["node_modules/playwright-core"].version ? 0 : 1);
' "$page_tests" 2>/dev/null; then
  (cd "$page_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
