"""Builds fb._fb through the project's CMake build (the FB_PYTHON part of it).

The extension runs on the shared libfb: the package carries libfb.so.1 and
libfbhost.so.1 beside it (found through its runpath, $ORIGIN), so a package
built here runs without libfb installed."""
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        configure = ["cmake", "-S", PROJECT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DFB_BUILD_TESTS=OFF", "-DFB_BUILD_TOOLS=OFF", "-DFB_PYTHON=ON", "-DFB_PYTHON_BUNDLE=ON",
                     "-DPython3_EXECUTABLE=" + sys.executable]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "--target", "fb_python", "-j", str(len(os.sched_getaffinity(0)) or 1)],
                       check=True)
        built = os.path.join(build, "python", "fb", os.path.basename(target))
        if not os.path.exists(built):
            sys.exit("the CMake build made no %s (are python3-dev and pybind11-dev installed?)" % built)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self.copy_file(built, target)
        for lib in ("libfb.so.1", "libfbhost.so.1"):
            self.copy_file(os.path.join(os.path.dirname(built), lib), os.path.join(os.path.dirname(target), lib))


setup(ext_modules=[Extension("fb._fb", sources=[])], cmdclass={"build_ext": CMakeBuild})
