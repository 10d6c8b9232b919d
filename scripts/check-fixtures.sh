#!/usr/bin/env bash
# Fails when the bundled offline fixtures are not what scripts/make-fixtures.py makes.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 scripts/make-fixtures.py --check
