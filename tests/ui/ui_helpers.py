"""Helpers of the console and notebook tests."""
import os
import subprocess
import sys
from pathlib import Path

import vonta_shared

# The folder that holds the vonta_shared package under test (installed or staged).
STAGE = Path(vonta_shared.__file__).resolve().parent.parent


def console_text(ui):
    return ui.console.export_text()


def run_python(code, pythonpath, cwd):
    """Runs code in a fresh interpreter that imports the package from pythonpath."""
    env = dict(os.environ, PYTHONPATH=str(pythonpath))
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=120)
