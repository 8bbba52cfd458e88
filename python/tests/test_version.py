"""The package's version is the one project version of the sources (the
project() call of the top CMakeLists.txt), and the library reports the same
version text as the header of its build."""

import os
import pathlib
import re

import pytest

import zel32
from zel32 import _version

from conftest import REPO


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(Zel32 VERSION (\d+)\.(\d+)\.(\d+)\b", text, re.M).groups()


def test_the_package_version_is_the_project_version():
    assert zel32.__version__ == ".".join(project_version())


def test_the_version_text_is_the_project_version_with_a_three_digit_build():
    major, minor, build = project_version()
    assert _version.VERSION_TEXT == f"{major}.{minor}.{int(build):03d}"


def test_the_version_text_is_the_one_of_the_builds_header():
    build = os.environ.get("ZEL32_BUILD_DIR")
    if not build:
        pytest.skip("ZEL32_BUILD_DIR names no build folder")
    header = (pathlib.Path(build) / "generated" / "zel32_version.h").read_text()
    assert f'#define ZEL_VERSION_TEXT "{_version.VERSION_TEXT}"' in header


def test_the_library_reports_the_packages_version_text(scanner):
    assert scanner.version == _version.VERSION_TEXT
