"""What the benchmarks share about a served child: each runs the package's
server (or a twin) in a process of its own, in its own folder, which writes
a file `ready` once it listens and serves until its stdin closes."""
import os
import subprocess
import sys
import time
from pathlib import Path


def serve_package_until_stdin_closes() -> None:
    """In the child: the package's server with its routes, as configured."""
    import vonta_shared

    vonta_shared.app.start()
    Path("ready").touch()
    try:
        sys.stdin.read()
    finally:
        vonta_shared.app.stop()


def served_env(port: int, database: str, paths=()) -> dict:
    """The child's environment: this one, with `paths` and the inherited
    import path made absolute, the server on 127.0.0.1:`port` and `database`."""
    env = dict(os.environ)
    inherited = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(str(Path(p).resolve()) for p in [*paths, *inherited])
    env.update(VONTA_APP_HOST="127.0.0.1", VONTA_APP_PORT=str(port), VONTA_SHOW_CONSOLE_OUTPUT="false",
               VONTA_DB_ENGINE_URL=database)
    return env


def start_served(args: list, folder: Path, env: dict, what: str) -> subprocess.Popen:
    """Starts `python args...` in `folder`, its output to nowhere (the access
    log costs no reader), and waits until it serves."""
    (folder / "ready").unlink(missing_ok=True)  # an earlier child's, in the same folder
    child = subprocess.Popen([sys.executable, *args], cwd=folder, env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 60
    while not (folder / "ready").exists():
        if child.poll() is not None or time.monotonic() > deadline:
            child.kill()
            raise SystemExit(f"{what} did not start")
        time.sleep(0.05)
    return child


def stop_served(child: subprocess.Popen, timeout: float = 30) -> None:
    child.stdin.close()
    try:
        child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
