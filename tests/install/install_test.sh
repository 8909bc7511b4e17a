#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what lands there (the
# programs, the TLS library links beside the TLS programs, the library with its soname,
# the headers, the manual pages) and builds a small C program against the
# installed tree twice, outside the source tree: with pkg-config and with
# find_package(vexa). Both programs run against the installed library.
#
#   install_test.sh cmake build-dir consumer-dir c-compiler generator bindir libdir includedir mandir
set -euo pipefail
cmake=$1 build=$2 consumer=$3 cc=$4 generator=$5
bindir=$6 libdir=$7 includedir=$8 mandir=$9

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() {
  echo "install test: $*" >&2
  exit 1
}
# Runs a step with its output kept, printing it when the step fails.
step() {  # name, command...
  local name=$1
  shift
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "$name failed"; }
}

step "cmake --install" "$cmake" --install "$build" --prefix "$prefix"

for program in qvd vexasend vexalisten; do
  [ -x "$prefix/$bindir/$program" ] || fail "$bindir/$program is missing"
  [ -f "$prefix/$mandir/man1/$program.1" ] || fail "$mandir/man1/$program.1 is missing"
done
# The TLS programs load the TLS libraries through the links beside them:
# each gets past the loader to its banner and its options.
for link in libcrypto.so.3 libssl.so.3; do
  [ -L "$prefix/$bindir/$link" ] && [ -e "$prefix/$bindir/$link" ] ||
    fail "$bindir/$link is missing or leads nowhere"
done
for program in qvsd qvrd qvsrd; do
  status=0
  "$prefix/$bindir/$program" -no-such-option >"$work/$program.out" 2>"$work/$program.err" ||
    status=$?
  [ $status -eq 1 ] && grep -q "Version" "$work/$program.out" &&
    ! grep -q "Error loading" "$work/$program.err" ||
    fail "the installed $program did not bind its libraries: $(cat "$work/$program.err")"
done
for header in vexa.h vexa_internal.h vexa/msg.h vexa/transport.h; do
  [ -f "$prefix/$includedir/$header" ] || fail "$includedir/$header is missing"
done
library="$prefix/$libdir/libvexa.so"
[ -L "$library" ] || fail "$libdir/libvexa.so (the development link) is missing"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libvexa.so.0" ] || fail "the soname is '$soname', not libvexa.so.0"
[ -L "$prefix/$libdir/$soname" ] || fail "$libdir/$soname is missing"
[ -f "$prefix/$libdir/libvexa.so.0.1.0" ] || fail "$libdir/libvexa.so.0.1.0 is missing"
grep -q '^\.BI "\\-udp\\-ttl " "hops"$' "$prefix/$mandir/man1/qvd.1" ||
  fail "qvd.1 does not list -udp-ttl"
if command -v groff >/dev/null; then
  for page in qvd vexasend vexalisten; do
    warnings=$(groff -man -ww -z "$prefix/$mandir/man1/$page.1" 2>&1)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
  done
fi

mkdir "$work/consumer"
cp "$consumer/hello.c" "$consumer/CMakeLists.txt" "$work/consumer/"
export LD_LIBRARY_PATH="$prefix/$libdir"

# pkg-config
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs vexa) || fail "pkg-config does not know vexa"
case "$flags" in
  *"-I$prefix/$includedir"*) ;;
  *) fail "pkg-config names no include directory in $prefix: $flags" ;;
esac
# shellcheck disable=SC2086 # the flags are words
step "the pkg-config build" "$cc" -std=c11 -Wall -Wextra -o "$work/hello-pc" \
  "$work/consumer/hello.c" $flags
step "the pkg-config program" "$work/hello-pc"
grep -q "DATA=hello" "$work/step.log" || fail "the pkg-config program printed: $(cat "$work/step.log")"

# find_package(vexa)
step "the find_package configuration" "$cmake" -S "$work/consumer" -B "$work/consumer-build" \
  -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix"
step "the find_package build" "$cmake" --build "$work/consumer-build"
step "the find_package program" "$work/consumer-build/hello"
grep -q "DATA=hello" "$work/step.log" ||
  fail "the find_package program printed: $(cat "$work/step.log")"
echo "install test: passed ($prefix)"
