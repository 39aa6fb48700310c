#!/usr/bin/env bash
# Configures and builds dalq into build/ (or $DALQ_BUILD_DIR): everything, or
# only the targets named in $DALQ_BUILD_TARGETS (space-separated).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${DALQ_BUILD_DIR:-build}"
# Let ccache share results between checkouts in different directories.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
JOBS="${DALQ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
TARGETS=()
for t in ${DALQ_BUILD_TARGETS:-}; do TARGETS+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j "$JOBS" "${TARGETS[@]+"${TARGETS[@]}"}"
