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
"""

import os
import shutil
import subprocess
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


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(os.environ.get("ZOR_CMAKE_BUILD_DIR") or ROOT / "build" / "pip").resolve()
        build.mkdir(parents=True, exist_ok=True)
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *CONFIGURE], check=True)
        jobs = os.environ.get("ZOR_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "_zor", "-j", jobs], check=True)
        built = sorted((build / "python" / "zor").glob("_zor*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one _zor extension in {build / 'python' / 'zor'}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target)


setup(
    packages=["zor"],
    package_dir={"": "python"},
    package_data={"zor": ["_zor.pyi"]},
    ext_modules=[CMakeExtension("zor._zor")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
