# The package is described in pyproject.toml; this stub lets Debian's pybuild
# build it with setuptools.
from setuptools import setup

setup()
