"""The installed layout: one shared object with its resource folder beside it, and no
Python source anywhere in the package."""
import importlib.machinery
import importlib.metadata as md
import importlib.util
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SPEC = importlib.util.find_spec("vonta_shared")
PACKAGE_DIR = Path(SPEC.origin).parent
SHARED_OBJECT = "__init__" + importlib.machinery.EXTENSION_SUFFIXES[0]
# Stubs (.pyi) may ship for editors; code may not.
CODE_SUFFIXES = {".py", ".pyc", ".pyo", ".pyw"}


def tree(folder):
    """Relative path -> content of every file below folder, through symlinks."""
    found = {}
    for here, dirs, files in os.walk(folder, followlinks=True):
        for name in files:
            path = Path(here, name)
            found[path.relative_to(folder).as_posix()] = path.read_bytes()
    return found


def installed_files():
    """The files the installed distribution records, if it is the package imported here."""
    try:
        dist = md.distribution("vonta_shared")
    except md.PackageNotFoundError:
        pytest.skip("vonta_shared is imported from a development build, not installed")
    files = [f for f in dist.files or [] if f.parts[0] == "vonta_shared"]
    if not any(Path(dist.locate_file(f)).resolve() == Path(SPEC.origin).resolve() for f in files):
        pytest.skip("the vonta_shared imported here is not the installed distribution")
    return dist, files


def test_package_is_one_shared_object_named_as_package_init():
    assert Path(SPEC.origin).name == SHARED_OBJECT
    assert str(PACKAGE_DIR) in SPEC.submodule_search_locations
    others = [p.name for p in PACKAGE_DIR.iterdir()
              if p.is_file() and p.name != SHARED_OBJECT and p.suffix != ".pyi" and p.name != "py.typed"]
    assert others == []


def test_resource_folder_beside_it_holds_every_resource_file_unchanged():
    assert (PACKAGE_DIR / "resources").is_dir()
    installed = {name: data for name, data in tree(PACKAGE_DIR / "resources").items() if not name.endswith(".pyi")}
    assert installed == tree(ROOT / "resources")


def test_no_python_code_anywhere_in_the_package():
    code = [name for name in tree(PACKAGE_DIR)
            if Path(name).suffix in CODE_SUFFIXES or "__pycache__" in Path(name).parts]
    assert code == []


def test_installed_distribution_records_the_shared_object_and_resources_only():
    dist, files = installed_files()
    assert dist.version == "3.0.6"
    recorded = {f.as_posix() for f in files}
    expected = {f"vonta_shared/{SHARED_OBJECT}"} | {f"vonta_shared/resources/{n}" for n in tree(ROOT / "resources")}
    assert expected <= recorded
    stubs = {name for name in recorded - expected if name.endswith(".pyi") or name.endswith("/py.typed")}
    assert recorded - expected - stubs == set()
    others = {f.parts[0] for f in dist.files} - {"vonta_shared"}
    assert all(part.endswith(".dist-info") or part == "vonta_shared-stubs" for part in others), others
    stub_package = {f.as_posix() for f in dist.files if f.parts[0] == "vonta_shared-stubs"}
    assert all(name.endswith((".pyi", "/py.typed")) for name in stub_package)
