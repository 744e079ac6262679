"""Builds `zor._zor` with the project's own CMake build and puts it in the
`zor` package; setuptools only packages the result.

Environment:
  ZOR_CMAKE_BUILD_DIR  an existing CMake build tree to build `_zor` in (it
                       is configured there when it holds no CMakeCache.txt);
                       by default build/pip in the checkout, two levels
                       below it like the presets' trees, so that ccache
                       finds what a developer build of the same sources
                       left behind (it hashes paths relative to the build
                       tree).
  ZOR_JOBS             parallel compile jobs (default: the processor count).

The extension is built for the interpreter running this script (the one
that runs pip): CMake is handed it as Python3_EXECUTABLE, finds its headers
and names the extension with its EXT_SUFFIX. A tree configured for another
interpreter is configured again for this one.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent

# The default preset's flags, so that ccache reuses what a developer build
# of the same sources left behind.
CONFIGURE = [
    "-G", "Ninja",
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG",
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG",
    "-DZOR_BUILD_TESTS=OFF",
    "-DZOR_BUILD_BENCH=OFF",
]


def recorded_interpreter(cache):
    """The Python3_EXECUTABLE a CMake cache records: None without a cache,
    "" when the cache names none."""
    try:
        text = cache.read_text(encoding="utf-8", errors="replace")
    except FileNotFoundError:
        return None
    for line in text.splitlines():
        name, sep, value = line.partition("=")
        if sep and name.split(":", 1)[0] == "Python3_EXECUTABLE":
            return value
    return ""


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(os.environ.get("ZOR_CMAKE_BUILD_DIR") or ROOT / "build" / "pip").resolve()
        build.mkdir(parents=True, exist_ok=True)
        interpreter = f"-DPython3_EXECUTABLE={sys.executable}"
        recorded = recorded_interpreter(build / "CMakeCache.txt")
        if recorded is None:
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *CONFIGURE, interpreter], check=True)
        elif recorded != sys.executable:
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), interpreter], check=True)
        jobs = os.environ.get("ZOR_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "_zor", "-j", jobs], check=True)
        # CMake names the extension with the interpreter's EXT_SUFFIX; a tree
        # built for other interpreters before holds theirs beside it.
        built = build / "python" / "zor" / ("_zor" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.is_file():
            found = sorted(p.name for p in (build / "python" / "zor").glob("_zor*"))
            raise RuntimeError(f"the build made no {built.name} for {sys.executable}; found {found}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


setup(
    packages=["zor"],
    package_dir={"": "python"},
    package_data={"zor": ["_zor.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("zor._zor")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
