#!/usr/bin/env bash
# Fresh machine to the example host program: install, build, run it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR="${DALQ_BUILD_DIR:-build}"
"$BUILD_DIR/examples/dalq_quickstart" "$@"
