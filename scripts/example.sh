#!/usr/bin/env bash
# Fresh machine to the example host program: install, build, run it.
# With no argument the example's database file goes into the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only the library and the example: the tests and benchmarks are not needed.
DALQ_BUILD_TARGETS=dalq_quickstart bash scripts/build.sh
BUILD_DIR="${DALQ_BUILD_DIR:-build}"
if (($# == 0)); then
  # A fresh database each run, so the example's rows do not pile up.
  rm -f "$BUILD_DIR/quickstart.dalq" "$BUILD_DIR/quickstart.dalq-journal"
  set -- "$BUILD_DIR/quickstart.dalq"
fi
"$BUILD_DIR/examples/dalq_quickstart" "$@"
