"""The documented installs: pip without network access, and `cmake
--install` of the component "python" beside the library."""

import os
import shutil
import subprocess
import sys

import pytest

import zel32
from conftest import LIBRARY, REPO

PROBE = "import zel32; f = zel32.open().capture(); print(f.shape, f.dpi, zel32.loaded_path())"
VERSION_PROBE = "import importlib.metadata, zel32; print(importlib.metadata.version('zel32'), zel32.__version__)"


def clean_environment():
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZEL32_LIBRARY", "ZEL32_DRIVER", "PYTHONPATH", "LD_LIBRARY_PATH")}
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
    # The distribution and the module carry the one project version.
    versions = subprocess.run([str(python), "-c", VERSION_PROBE], cwd=tmp_path, env=env, check=True,
                              capture_output=True, text=True).stdout.split()
    assert versions == [zel32.__version__, zel32.__version__]


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A moved `cmake --install` of the library, the tools (with the
    simulated driver in its own folder) and the package: (root, library,
    package folder, simulator folder)."""
    build = os.environ.get("ZEL32_BUILD_DIR")
    if not build:
        pytest.skip("ZEL32_BUILD_DIR names no build folder to install from")
    tmp_path = tmp_path_factory.mktemp("installed")
    prefix = tmp_path / "prefix"
    for component in ("library", "tools", "python"):
        subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), "--component", component],
                       check=True, capture_output=True)
    (library,) = prefix.glob("**/libZel32.so")
    (package,) = prefix.glob("**/zel32/__init__.py")
    (simulator,) = prefix.glob("**/simulator/libmorva.so")
    assert package.parent.parent.parent == library.parent  # beside the library
    assert not (library.parent / "libmorva.so").exists()  # the real driver's place stays empty
    moved = tmp_path / "moved"
    prefix.rename(moved)  # the installed tree can be moved
    return (moved, moved / library.relative_to(prefix), moved / package.parent.parent.relative_to(prefix),
            moved / simulator.parent.relative_to(prefix))


def run_installed(installed, driver):
    root, _, packages, _ = installed
    env = clean_environment()
    env["PYTHONPATH"] = str(packages)
    if driver is not None:
        env["ZEL32_DRIVER"] = str(driver)
    return subprocess.run([sys.executable, "-c", PROBE], cwd=root, env=env, capture_output=True, text=True)


@pytest.mark.parametrize("choice", ["folder", "file"])
def test_installed_package_uses_the_simulator_named_by_zel32_driver(installed, choice):
    _, library, _, simulator = installed
    driver = simulator if choice == "folder" else simulator / "libmorva.so"
    result = run_installed(installed, driver)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"(255, 256) 340.0 {library}"


@pytest.mark.parametrize("driver, message", [
    (None, "ZelInit"),  # nothing chosen: the library finds no driver
    ("missing", "ZEL32_DRIVER does not exist"),
    ("not-a-driver", "does not answer to the name libmorva.so"),
])
def test_installed_package_without_a_usable_driver_fails_clearly(installed, tmp_path, driver, message):
    if driver == "missing":
        driver = tmp_path / "no-such-folder"
    elif driver == "not-a-driver":
        driver = installed[1]  # a shared library, but not one named libmorva.so
    result = run_installed(installed, driver)
    assert result.returncode != 0
    assert message in result.stderr, result.stderr


def test_installed_package_carries_the_project_version(installed):
    root, _, packages, _ = installed
    env = clean_environment()
    env["PYTHONPATH"] = str(packages)
    out = subprocess.run([sys.executable, "-c", "import zel32; print(zel32.__version__, zel32.__file__)"],
                         cwd=root, env=env, check=True, capture_output=True, text=True).stdout.split()
    assert out == [zel32.__version__, str(packages / "zel32" / "__init__.py")]
