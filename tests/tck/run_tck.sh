#!/usr/bin/env bash
# Runs the openCypher TCK scenarios against the built library and fails when a
# scenario that passed before (tests/tck/expectations.tsv) no longer passes.
# Skipped (exit 77) when the TCK or its runner is not beside this checkout.
# Usage: run_tck.sh LIBRARY [--write-expect]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
shared="${DALQ_SHARED_DIR:-$repo/../shared}"
lib="$1"
shift || true
runner="$shared/tools/tck/runner.py"
features="$shared/tck/features"
if [[ ! -f "$runner" || ! -d "$features" ]]; then
  echo "tck: skipped: no openCypher TCK at $shared (set DALQ_SHARED_DIR)"
  exit 77
fi
jobs="${DALQ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
expect="$here/expectations.tsv"
if [[ "${1:-}" == "--write-expect" ]]; then
  exec python3 "$runner" --lib "$lib" --features "$features" --jobs "$jobs" --write-expect "$expect"
fi
exec python3 "$runner" --lib "$lib" --features "$features" --jobs "$jobs" --expect "$expect"
