#!/usr/bin/env bash
# `pip install .` as a user runs it, offline: pip builds the extension
# through CMake with Debian's setuptools and wheel (no build isolation, no
# index), installs the package into a target directory, and the installed
# `zor` is imported from elsewhere and used. Checked besides: the package
# carries its type stubs and py.typed marker, the extension is named with
# the EXT_SUFFIX of the interpreter that ran pip, and the CMake tree
# recorded that interpreter as the one it built for.
#
# Usage: pip_install.sh SOURCE_DIR [BUILD_DIR [venv]]
#   With BUILD_DIR (the test suite's way): the checkout itself is installed
#   and `_zor` is built in that CMake tree (configured there when it holds
#   none), so nothing compiles twice. Without: the checkout's tracked files
#   are copied to a fresh directory (what a clone holds) and built there
#   from nothing, in the copy's own build/pip (setup.py's default tree).
#   With "venv": pip runs in a virtual environment made for the run (on
#   Debian's interpreter, seeing its setuptools and wheel), not in
#   /usr/bin/python3 itself.
set -euo pipefail
src="$1"
build="${2:-}"
mode="${3:-}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
if [[ -z "$build" ]]; then
  mkdir "$tmp/src"
  git -C "$src" ls-files -z | (cd "$src" && xargs -0 tar -cf -) | tar -xf - -C "$tmp/src"
  src="$tmp/src"
  tree="$src/build/pip"
else
  tree="$build"
fi
python=/usr/bin/python3
if [[ "$mode" == venv ]]; then
  /usr/bin/python3 -m venv --system-site-packages --without-pip "$tmp/venv"
  python="$tmp/venv/bin/python3"
fi
ZOR_CMAKE_BUILD_DIR="$build" ZOR_JOBS="${ZOR_JOBS:-2}" \
  "$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --disable-pip-version-check --root-user-action=ignore \
  --target "$tmp/site" "$src"
recorded="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$tree/CMakeCache.txt")"
cd "$tmp"
PYTHONPATH="$tmp/site" PYTHONDONTWRITEBYTECODE=1 ZOR_RECORDED_PYTHON="$recorded" "$python" - <<'PY'
import os
import pathlib
import sys
import sysconfig

import zor
from zor import _zor

package = pathlib.Path(zor.__file__).parent
assert package.parent.name == "site", zor.__file__
for name in ("_zor.pyi", "py.typed"):
    assert (package / name).is_file(), f"{name} is not installed: {sorted(p.name for p in package.iterdir())}"
suffix = sysconfig.get_config_var("EXT_SUFFIX")
assert pathlib.Path(_zor.__file__).name == "_zor" + suffix, (_zor.__file__, suffix)
assert os.environ["ZOR_RECORDED_PYTHON"] == sys.executable, (os.environ["ZOR_RECORDED_PYTHON"], sys.executable)
assert "AsyncZorMesh" in zor.__all__ and zor.ZorMesh is _zor.ZorMesh
with zor.ZorMesh("127.0.0.1:0", "00" * 32) as m:
    assert len(m.public_key) == 64 and zor.AsyncZorMesh(m).node_id == m.node_id
print(f"installed zor ({_zor.__file__.rsplit('/', 1)[-1]}) imports and builds a node; built for {sys.executable}")
PY
