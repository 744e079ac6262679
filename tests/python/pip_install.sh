#!/usr/bin/env bash
# `pip install .` as a user runs it, offline: pip builds the extension
# through CMake with Debian's setuptools and wheel (no build isolation, no
# index), installs the package into a target directory, and the installed
# `zor` is imported from elsewhere and used.
#
# Usage: pip_install.sh SOURCE_DIR [BUILD_DIR]
#   With BUILD_DIR (the test suite's way): the checkout itself is installed
#   and `_zor` is built in that existing CMake tree, so nothing compiles
#   twice. Without: the checkout's tracked files are copied to a fresh
#   directory (what a clone holds) and built there from nothing, in the
#   copy's own build/pip (setup.py's default tree).
set -euo pipefail
src="$1"
build="${2:-}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
if [[ -z "$build" ]]; then
  mkdir "$tmp/src"
  git -C "$src" ls-files -z | (cd "$src" && xargs -0 tar -cf -) | tar -xf - -C "$tmp/src"
  src="$tmp/src"
fi
ZOR_CMAKE_BUILD_DIR="$build" ZOR_JOBS="${ZOR_JOBS:-2}" \
  /usr/bin/python3 -m pip install --quiet --no-build-isolation --no-index --no-deps --disable-pip-version-check --root-user-action=ignore \
  --target "$tmp/site" "$src"
cd "$tmp"
PYTHONPATH="$tmp/site" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - <<'PY'
import pathlib
import zor
from zor import _zor

assert pathlib.Path(zor.__file__).parent.parent.name == "site", zor.__file__
assert (pathlib.Path(zor.__file__).parent / "_zor.pyi").exists()
assert "AsyncZorMesh" in zor.__all__ and zor.ZorMesh is _zor.ZorMesh
with zor.ZorMesh("127.0.0.1:0", "00" * 32) as m:
    assert len(m.public_key) == 64 and zor.AsyncZorMesh(m).node_id == m.node_id
print("installed zor imports and builds a node")
PY
