"""The Python versions the package declares are the ones it installs and runs on: the
floor of requires-python is the version the suite runs on, the classifiers name it, and
every pinned dependency installs there."""
import importlib.metadata as md
import re
import sys
import tomllib
from pathlib import Path

from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name

ROOT = Path(__file__).resolve().parents[2]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
RUNNING = f"{sys.version_info.major}.{sys.version_info.minor}"


def named_versions():
    prefix = "Programming Language :: Python :: "
    return [c[len(prefix):] for c in PROJECT["classifiers"] if re.fullmatch(r"3\.\d+", c[len(prefix):])]


def test_the_declared_versions_are_the_ones_the_suite_runs_on():
    assert named_versions() == [RUNNING]
    admitted = SpecifierSet(PROJECT["requires-python"])
    assert RUNNING in admitted and "3.10" not in admitted
    assert PROJECT["requires-python"] == f">={min(named_versions())}"
    readme = (ROOT / "README.md").read_text()
    assert f"needs CPython {RUNNING}" in readme and "3.10 or later" not in readme


def test_every_pinned_dependency_installs_on_the_lowest_declared_version():
    floor = PROJECT["requires-python"].removeprefix(">=")
    refused = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        name = line.split("#", 1)[0].strip().partition("==")[0]
        if not name:
            continue
        try:
            needs = md.metadata(name).get("Requires-Python")
        except md.PackageNotFoundError:
            continue  # pinned for another platform or an extra not installed here
        if needs and floor + ".0" not in SpecifierSet(needs):
            refused[canonicalize_name(name)] = needs
    assert refused == {}
