# SPDX-License-Identifier: BSD-2-Clause
"""Builds the quorix extension with the project's own CMake and places it in the wheel.

The library is linked statically into the module, so the installed package needs nothing beside it.
QUORIX_CMAKE_ARGS adds options to the configure step (for example -DQUORIX_CRYPTO=OFF).
"""
import os
import pathlib
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        out = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_SHARED_LIBS=OFF",
            "-DQUORIX_BUILD_TESTS=OFF", "-DQUORIX_BUILD_BENCH=OFF", "-DQUORIX_BUILD_EXAMPLES=OFF",
            "-DQUORIX_BUILD_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}",
        ] + shlex.split(os.environ.get("QUORIX_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "quorix_python",
                        "-j", str(os.cpu_count() or 2)], check=True)
        built = next((build_dir / "python").glob("quorix*.so"))
        out.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(out))
        stub = pathlib.Path(__file__).resolve().parent / "quorix.pyi"
        self.copy_file(str(stub), str(out.parent / "quorix.pyi"))


setup(ext_modules=[Extension("quorix", sources=[])], cmdclass={"build_ext": CMakeBuild})
