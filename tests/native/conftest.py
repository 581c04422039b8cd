import importlib

import pytest


@pytest.fixture(scope="session")
def testmod():
    # Built by scripts/dev-build.sh into build/dev (on PYTHONPATH); not installed with the package.
    return importlib.import_module("native_testmod")
