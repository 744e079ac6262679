#!/usr/bin/env bash
# setup.py builds `_zor` for the interpreter that runs pip: run from a
# virtual environment, pip's build hands CMake that environment's python as
# Python3_EXECUTABLE, configures a tree recorded for another interpreter
# again (and a tree recorded for this one not at all), and installs the
# extension file named with that interpreter's EXT_SUFFIX. CMake itself is
# stood in for by a script that logs its calls, records the interpreter it
# was given in the tree's cache as CMake does, and "builds" the extension
# as an empty file under the name CMake gives it (pybind11 asks the
# interpreter for EXT_SUFFIX), so each case takes seconds; the real build
# is python_pip_install's.
# Usage: pip_interpreter.sh SOURCE_DIR
set -euo pipefail
src="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 -m venv --system-site-packages --without-pip "$tmp/venv"
venv_python="$tmp/venv/bin/python3"
mkdir "$tmp/bin"
cat > "$tmp/bin/cmake" <<'SH'
#!/bin/sh
echo "$*" >> "$FAKE_CMAKE_LOG"
if [ "$1" = "-S" ]; then
  tree="$4"
  py=""
  for a in "$@"; do case "$a" in -DPython3_EXECUTABLE=*) py="${a#-DPython3_EXECUTABLE=}" ;; esac; done
  mkdir -p "$tree"
  echo "Python3_EXECUTABLE:FILEPATH=$py" > "$tree/CMakeCache.txt"
elif [ "$1" = "--build" ]; then
  tree="$2"
  py="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$tree/CMakeCache.txt")"
  suffix="$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
  mkdir -p "$tree/python/zor"
  : > "$tree/python/zor/_zor$suffix"
fi
SH
chmod +x "$tmp/bin/cmake"
# A copy of the tracked files, so pip's build leaves the checkout alone.
mkdir "$tmp/src"
git -C "$src" ls-files -z | (cd "$src" && xargs -0 tar -cf -) | tar -xf - -C "$tmp/src"

suffix="$("$venv_python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
fail() { echo "FAIL ($1): $2" >&2; cat "$FAKE_CMAKE_LOG" >&2; exit 1; }
# Each case: what the tree records before pip runs ("none": no tree), and
# how many configure runs setup.py must make.
for case in "none 1" "/usr/bin/python3.9 1" "$venv_python 0"; do
  read -r before configures <<<"$case"
  tree="$tmp/tree"
  rm -rf "$tree" "$tmp/site"
  if [[ "$before" != none ]]; then
    mkdir -p "$tree"
    echo "Python3_EXECUTABLE:FILEPATH=$before" > "$tree/CMakeCache.txt"
  fi
  export FAKE_CMAKE_LOG="$tmp/cmake-$configures.log"
  : > "$FAKE_CMAKE_LOG"
  PATH="$tmp/bin:$PATH" ZOR_CMAKE_BUILD_DIR="$tree" \
    "$venv_python" -m pip install --quiet --no-build-isolation --no-index --no-deps --disable-pip-version-check \
    --root-user-action=ignore --target "$tmp/site" "$tmp/src" || fail "$before" "pip install failed"
  made="$(grep -c -- '^-S ' "$FAKE_CMAKE_LOG" || true)"
  [[ "$made" == "$configures" ]] || fail "$before" "$made configure runs, expected $configures"
  if [[ "$configures" == 1 ]]; then
    grep -q -- "^-S .* -DPython3_EXECUTABLE=$venv_python\$" "$FAKE_CMAKE_LOG" || fail "$before" "configure not given $venv_python"
  fi
  grep -qx "Python3_EXECUTABLE:FILEPATH=$venv_python" "$tree/CMakeCache.txt" || fail "$before" "tree not recorded for $venv_python"
  [[ -f "$tmp/site/zor/_zor$suffix" ]] || fail "$before" "no _zor$suffix installed: $(ls "$tmp/site/zor")"
  for f in _zor.pyi py.typed __init__.py; do [[ -f "$tmp/site/zor/$f" ]] || fail "$before" "$f not installed"; done
done
echo "pip from a virtual environment builds for that environment's python ($suffix)"
