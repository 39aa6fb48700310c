#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz (Clang, ASan + UBSan), each for
# SECONDS (default 60), starting from the seed corpus and the saved
# regressions. New interesting inputs go to $DIR/fuzz-work/<target>/corpus, not
# into the checkout. A finding (crash, leak, undefined behaviour, timeout, out
# of memory) is copied to tests/fuzz/regressions/<target>/, printed in base64
# and makes the script exit 1; commit the file once the fault is mended, and
# the replay test keeps it fixed.
#
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: cypher params bind_cells)
# env:   DALQ_FUZZ_BUILD_DIR (default build-clang-san, the directory .ci/run
#        uses), DALQ_FUZZ_NO_BUILD=1 to use the build as it is, DALQ_JOBS,
#        DALQ_FUZZ_ARGS (extra libFuzzer flags)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(cypher params bind_cells)
DIR="${DALQ_FUZZ_BUILD_DIR:-build-clang-san}"
JOBS="${DALQ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

if [[ "${DALQ_FUZZ_NO_BUILD:-0}" != "1" ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDALQ_FUZZ=ON >/dev/null
  cmake --build "$DIR" -j "$JOBS" $(printf -- '--target fuzz_%s ' "${TARGETS[@]}")
fi

export TZ=UTC
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
found=0
for t in "${TARGETS[@]}"; do
  work="$DIR/fuzz-work/$t"
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  dict=()
  [[ "$t" == "bind_cells" ]] || dict=(-dict=tests/fuzz/cypher.dict)
  echo "fuzz: $t for ${SECONDS_PER_TARGET}s"
  # -max_len bounds each input: deep and long statements fit in 4 KiB, and
  # larger ones only slow the search down.
  set +e
  "$DIR/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${dict[@]}" ${DALQ_FUZZ_ARGS:-} \
    "$work/corpus" "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t" >"$work/log" 2>&1
  rc=$?
  set -e
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$work/log" | sed "s/^/fuzz: $t: /" || true
  shopt -s nullglob
  artifacts=("$work"/artifacts/{crash,leak,timeout,oom}-*)
  shopt -u nullglob
  if ((rc != 0)) || ((${#artifacts[@]})); then
    found=1
    echo "fuzz: $t: FINDING (exit $rc); the end of its log:"
    tail -n 60 "$work/log"
    for a in "${artifacts[@]}"; do
      mkdir -p "tests/fuzz/regressions/$t"
      cp "$a" "tests/fuzz/regressions/$t/"
      echo "fuzz: $t: kept as tests/fuzz/regressions/$t/$(basename "$a"); base64:"
      base64 -w 0 "$a"
      echo
    done
  fi
done
if ((found)); then
  echo "fuzz: FAILED: a target found a fault (inputs kept under tests/fuzz/regressions/)"
  exit 1
fi
echo "fuzz: no finding"
