"""Helpers of the core tests: fresh interpreters with a clean setting environment."""
import json
import os
import subprocess
import sys
from pathlib import Path

import vonta_shared

# The folder that holds the package under test, so a child interpreter started
# in another working folder imports the very same build.
PACKAGE_PARENT = Path(vonta_shared.__file__).parent.parent


def clean_environment(**extra: str) -> dict:
    """The current environment without VONTA_ and dynaconf variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VONTA") and not k.endswith("_FOR_DYNACONF")}
    others = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_PARENT)] + [str(Path(p).resolve()) for p in others])
    env.update(extra)
    return env


def run_python(code: str, cwd: Path, env: dict | None = None, args=(), check: bool = True):
    """Runs `code` with `args` in a fresh interpreter started in `cwd`."""
    proc = subprocess.run(
        [sys.executable, "-c", code, *args],
        cwd=cwd,
        env=env if env is not None else clean_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def run_json(code: str, cwd: Path, env: dict | None = None, args=()):
    """Runs `code` in a fresh interpreter; its last stdout line is JSON."""
    out = run_python(code, cwd, env, args).stdout.strip().splitlines()
    return json.loads(out[-1])
