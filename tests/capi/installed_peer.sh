#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the mesh C program against
# the installed tree through pkg-config alone and runs it.
# Usage: installed_peer.sh BUILD_DIR SOURCE_FILE
set -euo pipefail
build="$1"
src="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
pc="$(find "$prefix" -name zor.pc -print -quit)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$prefix/mesh_c_peer" "$src" $(pkg-config --cflags --libs zor)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir zor)" "$prefix/mesh_c_peer"
