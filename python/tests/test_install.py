"""The documented installs: pip without network access, and `cmake
--install` of the component "python" beside the library."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import LIBRARY, REPO

PROBE = "import zel32; f = zel32.open().capture(); print(f.shape, f.dpi, zel32.loaded_path())"


def clean_environment():
    env = {k: v for k, v in os.environ.items() if k not in ("ZEL32_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def test_pip_installs_offline_into_a_virtual_environment(sim, tmp_path):
    source = tmp_path / "source"
    shutil.copytree(REPO / "python", source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info"))
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(tmp_path / "env")],
                   check=True)
    python = tmp_path / "env" / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet",
                    "--no-build-isolation", "--no-index", str(source)], check=True)
    env = clean_environment()
    env["ZEL32_LIBRARY"] = str(LIBRARY)
    out = subprocess.run([str(python), "-c", PROBE], cwd=tmp_path, env=env, check=True,
                         capture_output=True, text=True).stdout
    assert out.startswith("(255, 256) 340.0 ")
    installed = subprocess.run([str(python), "-c", "import zel32; print(zel32.__file__)"], cwd=tmp_path, env=env,
                               check=True, capture_output=True, text=True).stdout
    assert installed.startswith(str(tmp_path / "env"))


def test_cmake_install_puts_the_package_beside_the_library(sim, tmp_path):
    build = os.environ.get("ZEL32_BUILD_DIR")
    if not build:
        pytest.skip("ZEL32_BUILD_DIR names no build folder to install from")
    prefix = tmp_path / "prefix"
    for component in ("library", "tools", "python"):  # tools: the simulated driver
        subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), "--component", component],
                       check=True, capture_output=True)
    (library,) = prefix.glob("**/libZel32.so")
    (package,) = prefix.glob("**/zel32/__init__.py")
    assert package.parent.parent.parent == library.parent  # beside the library
    moved = tmp_path / "moved"
    prefix.rename(moved)  # the installed tree can be moved
    env = clean_environment()
    env["PYTHONPATH"] = str(moved / package.parent.parent.relative_to(prefix))
    out = subprocess.run([sys.executable, "-c", PROBE], cwd=tmp_path, env=env, check=True,
                         capture_output=True, text=True).stdout
    assert out.strip() == f"(255, 256) 340.0 {moved / library.relative_to(prefix)}"
