#!/usr/bin/env bash
# Fresh machine to green tests: install dependencies, build, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The library, every test executable and the examples; not the benchmarks.
DALQ_BUILD_TARGETS=dalq_tests bash scripts/build.sh
BUILD_DIR="${DALQ_BUILD_DIR:-build}"
JOBS="${DALQ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
