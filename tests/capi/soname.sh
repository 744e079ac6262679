#!/usr/bin/env bash
# The shared library's ABI version: the built file is libzor.so.0 and says
# so in its dynamic section (SONAME), libzor.so beside it is a link to it, a
# C program linked with -lzor records libzor.so.0 as needed, and an install
# lays out the same pair.
# Usage: soname.sh LIBRARY_FILE C_PROGRAM BUILD_DIR
set -euo pipefail
lib="$1"
program="$2"
build="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ "$(basename "$lib")" == libzor.so.0 ]] || fail "library file is $(basename "$lib")"
soname="$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')"
[[ "$soname" == libzor.so.0 ]] || fail "SONAME is '$soname'"
link="$(dirname "$lib")/libzor.so"
[[ -L "$link" && "$(readlink -f "$link")" == "$(readlink -f "$lib")" ]] || fail "$link does not link to $lib"
needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libzor[^]]*\)\].*/\1/p')"
[[ "$needed" == libzor.so.0 ]] || fail "$(basename "$program") needs '$needed'"

prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
installed="$(find "$prefix" -name 'libzor.so*' | sort)"
libdir="$(dirname "$(find "$prefix" -name libzor.so.0 -print -quit)")"
[[ -f "$libdir/libzor.so.0" && ! -L "$libdir/libzor.so.0" ]] || fail "no installed libzor.so.0 file: $installed"
[[ -L "$libdir/libzor.so" && "$(readlink "$libdir/libzor.so")" == libzor.so.0 ]] || fail "installed libzor.so: $installed"
echo "libzor.so.0: soname, link, needed entry and install agree"
