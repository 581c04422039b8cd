"""Helpers shared by the tests of the server, the package root and the sites."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from helpers import free_port, missing  # noqa: F401 - free_port is used through this module too


def child_env(**settings) -> dict:
    """The environment of a child Python process that imports this build."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VONTA_")}
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    env.update({f"VONTA_{k}": str(v) for k, v in settings.items()})
    return env


def interruptible() -> None:
    """Run in a child before its program starts: Ctrl+C reaches it as it
    reaches a program started from a terminal. A suite run as a background job
    of a shell (`cmd &`, nohup) starts with SIGINT ignored, and every child
    would inherit that and keep ignoring it, as Python itself does."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@contextlib.contextmanager
def running_process(args, cwd, env):
    """Starts a child process that prints one line once it is ready; yields
    (process, that line); kills it on the way out if it is still running."""
    process = subprocess.Popen(
        args, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=interruptible,
    )
    try:
        line = process.stdout.readline().strip()
        if not line:
            process.kill()
            _, err = process.communicate(timeout=30)
            raise AssertionError(f"child process ended before it was ready:\n{err}")
        yield process, line
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=30)
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()


def port_is_open(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        return s.connect_ex(("127.0.0.1", port)) == 0


def chromium_path() -> str:
    path = shutil.which("chromium") or "/usr/bin/chromium"
    if not Path(path).exists():
        missing("Debian's chromium")
    return path
