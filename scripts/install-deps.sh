#!/usr/bin/env bash
# Installs what building and testing dalq needs on Debian 12. Idempotent:
# packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build lld pkg-config ccache git ca-certificates
  clang libclang-rt-14-dev llvm  # sanitized build, fuzz targets (libFuzzer), llvm-symbolizer
  libsqlite3-dev  # the system SQLite: DALQ_SYSTEM_SQLITE builds and CI's part on it
  libxapian-dev
  nlohmann-json3-dev
  libhowardhinnant-date-dev tzdata
  libfmt-dev
  libutf8proc-dev
  libedit-dev  # line editing in the shell (BSD licence)
  libpcre2-dev  # regular expressions (=~)
  libflatbuffers-dev flatbuffers-compiler
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm may come from outside Debian (a node install that ships its own npm).
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == "npm" || "$p" == "nodejs" ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
