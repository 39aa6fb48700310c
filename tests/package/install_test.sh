#!/usr/bin/env bash
# Installs the built library and shell into a fresh prefix, runs the shell
# from there, and builds the example host program (examples/hello.c) outside
# the source tree twice, as a host author would: once through pkg-config,
# once through CMake's find_package(dalq). Both must build and print the
# example's row. The host that stops a query (examples/stop_query.c) builds
# through pkg-config and runs too.
# usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER LIBDIR
set -euo pipefail
build="$1" src="$2" cc="$3" libdir="$4"
work=$(mktemp -d "${TMPDIR:-/tmp}/dalq-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
expected="Ada knows someone born in 1912"

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in "include/dalq.h" "$libdir/libdalq.so" "$libdir/pkgconfig/dalq.pc" "$libdir/cmake/dalq/dalqConfig.cmake" \
         "bin/dalq"; do
  [[ -e "$prefix/$f" ]] || { echo "install: $f missing under the prefix"; exit 1; }
done
soname=$(readelf -d "$prefix/$libdir/libdalq.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == "libdalq.so.0" && -e "$prefix/$libdir/$soname" ]] ||
  { echo "install: SONAME '$soname', expected libdalq.so.0 beside libdalq.so"; exit 1; }

# The shell runs from the prefix, finding the library beside it.
shell_out=$("$prefix/bin/dalq" --format csv -c "RETURN 'installed' AS shell") ||
  { echo "install: bin/dalq failed"; exit 1; }
[[ "$shell_out" == $'shell\ninstalled' ]] || { echo "install: bin/dalq printed '$shell_out'"; exit 1; }

check() {
  local how="$1" exe="$2" out
  out=$(LD_LIBRARY_PATH="$prefix/$libdir" "$exe")
  if [[ "$out" != "$expected" ]]; then
    echo "install: the host built through $how printed '$out', expected '$expected'"
    exit 1
  fi
  echo "install: built through $how: $out"
}

# pkg-config, the way a Makefile would use it.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
cp "$src/examples/hello.c" "$work/hello.c"
# shellcheck disable=SC2046
"$cc" -o "$work/hello_pc" "$work/hello.c" $(pkg-config --cflags dalq) $(pkg-config --libs dalq)
check pkg-config "$work/hello_pc"

# CMake's find_package, from a project that only knows the prefix.
cmake -S "$src/tests/package/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DDALQ_HELLO_SOURCE="$work/hello.c" >"$work/consumer.log" ||
  { cat "$work/consumer.log"; exit 1; }
cmake --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; exit 1; }
check find_package "$work/consumer/hello"

# The installed header declares what the library exports: the host that
# stops a query from a second thread builds against it and stops its query.
# shellcheck disable=SC2046
"$cc" -o "$work/stop_query" "$src/examples/stop_query.c" $(pkg-config --cflags dalq) $(pkg-config --libs dalq) -lpthread
out=$(LD_LIBRARY_PATH="$prefix/$libdir" "$work/stop_query") ||
  { echo "install: examples/stop_query.c built against the installed copy failed: $out"; exit 1; }
echo "install: $out" | head -n 1
