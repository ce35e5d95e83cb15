"""Builds the Python module with the project's own CMake build, then packages python/cloudreg.

The extension is the CMake target _cloudreg, built in build-python/cmake for
the interpreter running this (so a venv's python builds for its base
interpreter), without the tests and benchmarks. CLOUDREG_JOBS sets the
parallel jobs (default: every processor), CLOUDREG_CMAKE_ARGS adds options.
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(cloudreg VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = ROOT / "build-python" / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCLOUDREG_BUILD_PYTHON=ON",
            "-DCLOUDREG_BUILD_TESTS=OFF",
            "-DCLOUDREG_BUILD_BENCH=OFF",
            "-DCLOUDREG_INSTALL=OFF",
        ] + shlex.split(os.environ.get("CLOUDREG_CMAKE_ARGS", ""))
        jobs = os.environ.get("CLOUDREG_JOBS", str(os.cpu_count() or 2))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_cloudreg", "-j", jobs], check=True)
        built = next((build_dir / "python" / "cloudreg").glob("_cloudreg*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# Everything the build writes goes below build-python, which `make clean`
# removes, the package's metadata too.
(ROOT / "build-python").mkdir(exist_ok=True)

setup(
    version=project_version(),
    packages=["cloudreg"],
    package_dir={"": "python"},
    package_data={"cloudreg": ["py.typed", "__init__.pyi"]},
    ext_modules=[Extension("cloudreg._cloudreg", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
    zip_safe=False,
)
