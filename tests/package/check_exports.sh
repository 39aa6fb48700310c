#!/usr/bin/env bash
# Fails when the shared library exports a symbol that is not dalq_: every
# other name (C++ internals, SQLite, the libraries linked in) must stay inside,
# so hosts never bind to it and it never clashes with theirs. With the header,
# it also fails when a function the header declares is not exported.
# usage: check_exports.sh NM LIBRARY [HEADER]
set -euo pipefail
nm_prog="$1" lib="$2" header="${3:-}"
defined=$("$nm_prog" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }')
if [[ -z "$defined" ]]; then
  echo "exports: $lib exports nothing"
  exit 1
fi
others=$(grep -v '^dalq_' <<<"$defined" || true)
if [[ -n "$others" ]]; then
  echo "exports: $lib exports symbols that are not dalq_:"
  echo "$others" | head -n 50
  exit 1
fi
if [[ -n "$header" ]]; then
  declared=$(tr '\n' ' ' <"$header" | grep -oE 'DALQ_API [^;{]*\bdalq_[a-z0-9_]+ *\(' |
             grep -oE 'dalq_[a-z0-9_]+ *\($' | tr -d ' (' | sort -u)
  missing=$(comm -23 <(echo "$declared") <(sort -u <<<"$defined"))
  if [[ -n "$missing" ]]; then
    echo "exports: $lib lacks functions $header declares:"
    echo "$missing"
    exit 1
  fi
  echo "exports: the $(wc -l <<<"$declared") functions $header declares are all there"
fi
echo "exports: $(wc -l <<<"$defined") symbols, all dalq_"
