#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the mesh C program against
# the installed tree through pkg-config alone and runs it: its bad-input
# tables, then, given the Python road's test file, as node N of that road
# against the build tree's `_zor`.
# Usage: installed_peer.sh BUILD_DIR SOURCE_FILE [ROAD_TEST]
set -euo pipefail
build="$1"
src="$2"
road="${3:-}"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null
pc="$(find "$prefix" -name zor.pc -print -quit)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$prefix/mesh_c_peer" "$src" $(pkg-config --cflags --libs zor)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir zor)" "$prefix/mesh_c_peer"
if [[ -n "$road" ]]; then
  LD_LIBRARY_PATH="$(pkg-config --variable=libdir zor)" ZOR_MESH_C_PEER="$prefix/mesh_c_peer" \
    PYTHONPATH="$build/python:$build/python_testing" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$road"
fi
