#!/usr/bin/env bash
# Swaps the sample game "lanternfall" in the offline store with the release kept in
# offers/, so the launcher's next update check offers it (or, run again, takes it back).
# Usage: scripts/fixtures-offer-update.sh [FIXTURES_DIR]   (default: the bundled fixtures/)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$repo/fixtures}"
slug=lanternfall
current="$dir/games/$slug.json"
offered="$dir/offers/$slug.json"

if [[ ! -f "$current" || ! -f "$offered" ]]; then
  echo "fixtures-offer-update: $current and $offered must both exist" >&2
  exit 1
fi

swap="$(mktemp "$dir/offers/.swap.XXXXXX")"
trap 'rm -f "$swap"' EXIT
cp "$current" "$swap"
cp "$offered" "$current"
mv "$swap" "$offered"

# The summaries in the catalog, home page and library follow the swapped game file.
python3 "$repo/scripts/make-fixtures.py" --dir "$dir"
version="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["latest"]["version"])' "$current")"
echo "The offline store now offers $slug $version. Ask the launcher to check for updates (or wait for its next check)."
