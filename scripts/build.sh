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
# Ninja for a new build directory when it is installed (install-deps.sh
# installs it); a directory configured before keeps its generator.
GENERATOR=()
if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  GENERATOR=(-G Ninja)
fi
cmake -S . -B "$BUILD_DIR" "${GENERATOR[@]+"${GENERATOR[@]}"}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
TARGETS=()
for t in ${DALQ_BUILD_TARGETS:-}; do TARGETS+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j "$JOBS" "${TARGETS[@]+"${TARGETS[@]}"}"
