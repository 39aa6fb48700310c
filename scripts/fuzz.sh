#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz (Clang, ASan + UBSan), each for
# SECONDS (default 60), starting from the seed corpus and the saved
# regressions. New interesting inputs go to $DIR/fuzz-work/<target>/corpus, not
# into the checkout. A finding (crash, leak, undefined behaviour, timeout, out
# of memory) is copied to tests/fuzz/regressions/<target>/, printed in base64
# and makes the script exit 1; commit the file once the fault is mended, and
# the replay test keeps it fixed.
#
# A timeout of libFuzzer (an input that ran longer than DALQ_FUZZ_TIMEOUT
# seconds, default 10) is only a finding when the input, run again alone, still
# takes longer than six times that: on a loaded machine a slow but correct
# input must not fail the run, while a hang still does. Such a slow input is
# kept in $DIR/fuzz-work/<target>/slow/ and named in the output, and fuzzing
# goes on for the time left.
#
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets: cypher params bind_cells arrow_ipc hostile)
# env:   DALQ_FUZZ_BUILD_DIR (default build-clang-san, the directory .ci/run
#        uses), DALQ_FUZZ_NO_BUILD=1 to use the build as it is, DALQ_JOBS,
#        DALQ_FUZZ_TIMEOUT, DALQ_FUZZ_ARGS (extra libFuzzer flags)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(cypher params bind_cells arrow_ipc hostile)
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
TIMEOUT="${DALQ_FUZZ_TIMEOUT:-10}"
CONFIRM=$((TIMEOUT * 6))
found=0

# Runs one saved input alone with a generous time limit; 0 when it finished.
finishes_alone() {
  local t="$1" input="$2" log="$3"
  timeout --kill-after=10 $((CONFIRM + 30)) "$DIR/tests/fuzz/fuzz_$t" -timeout="$CONFIRM" -rss_limit_mb=2048 \
    "$input" >"$log" 2>&1
}

for t in "${TARGETS[@]}"; do
  work="$DIR/fuzz-work/$t"
  rm -rf "$work/artifacts" "$work/slow"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/slow"
  dict=()
  [[ "$t" == "bind_cells" || "$t" == "arrow_ipc" ]] || dict=(-dict=tests/fuzz/cypher.dict)
  [[ "$t" == "hostile" ]] && dict=(-dict=tests/fuzz/hostile.dict)
  echo "fuzz: $t for ${SECONDS_PER_TARGET}s"
  deadline=$((SECONDS + SECONDS_PER_TARGET))
  run=0
  while :; do
    left=$((deadline - SECONDS))
    ((left > 0)) || break
    run=$((run + 1))
    log="$work/log.$run"
    # -max_len bounds each input: deep and long statements fit in 4 KiB, and
    # larger ones only slow the search down.
    set +e
    "$DIR/tests/fuzz/fuzz_$t" -max_total_time="$left" -max_len=4096 -timeout="$TIMEOUT" -rss_limit_mb=2048 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${dict[@]}" ${DALQ_FUZZ_ARGS:-} \
      "$work/corpus" "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t" >"$log" 2>&1
    rc=$?
    set -e
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$log" | sed "s/^/fuzz: $t: /" || true
    shopt -s nullglob
    artifacts=("$work"/artifacts/{crash,leak,timeout,oom}-*)
    shopt -u nullglob
    ((rc != 0)) || ((${#artifacts[@]})) || break
    # A timeout that the input alone does not repeat: note it, fuzz on.
    if ((${#artifacts[@]} == 1)) && [[ "$(basename "${artifacts[0]}")" == timeout-* ]] &&
       finishes_alone "$t" "${artifacts[0]}" "$work/confirm.log"; then
      mv "${artifacts[0]}" "$work/slow/"
      echo "fuzz: $t: slow input, not a hang (it finished alone within ${CONFIRM}s):" \
        "$work/slow/$(basename "${artifacts[0]}")"
      continue
    fi
    found=1
    echo "fuzz: $t: FINDING (exit $rc); the end of its log:"
    tail -n 60 "$log"
    for a in "${artifacts[@]}"; do
      mkdir -p "tests/fuzz/regressions/$t"
      cp "$a" "tests/fuzz/regressions/$t/"
      echo "fuzz: $t: kept as tests/fuzz/regressions/$t/$(basename "$a"); base64:"
      base64 -w 0 "$a"
      echo
    done
    break
  done
done
if ((found)); then
  echo "fuzz: FAILED: a target found a fault (inputs kept under tests/fuzz/regressions/)"
  exit 1
fi
echo "fuzz: no finding"
