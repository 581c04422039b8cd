import importlib
import os
import subprocess
import sys

import pytest

import vonta_shared.types as types
from vonta_shared.types import _blob, _log, _log_entry, _log_level, _perf_report, _types_shared, _vonta_type

NAMES = ["Blob", "BlobDataType", "BlobResponse", "Log", "LogEntry", "LogLevel", "PerfReport", "VontaType",
         "get_name_slug", "get_new_id"]
HOMES = {"Blob": _blob, "BlobDataType": _blob, "BlobResponse": _blob, "Log": _log, "LogEntry": _log_entry,
         "LogLevel": _log_level, "PerfReport": _perf_report, "VontaType": _vonta_type,
         "get_name_slug": _types_shared, "get_new_id": _types_shared}


def test_surface():
    assert types.__all__ == NAMES
    assert types.__doc__ is None
    for name, home in HOMES.items():
        assert getattr(types, name) is getattr(home, name)
        assert getattr(types, name).__module__ == home.__name__
    for home in set(HOMES.values()):
        assert getattr(types, home.__name__.rsplit(".", 1)[1]) is home
    star = {}
    exec("from vonta_shared.types import *", star)  # the user's wildcard import
    assert sorted(k for k in star if k != "__builtins__") == sorted(NAMES)


def test_a_second_import_runs_nothing(monkeypatch):
    stamp = types.LogEntry.__table__.c["__user__"].default.arg
    monkeypatch.setenv("LOGNAME", "somebody-else")
    assert importlib.import_module("vonta_shared.types") is types
    assert importlib.import_module("vonta_shared.types._log_entry").LogEntry is types.LogEntry
    assert types.LogEntry.__table__.c["__user__"].default.arg == stamp


def run_fresh(code, cwd, **env):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("VONTA")}
    environment.update(PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True,
                          timeout=120, check=False, cwd=cwd)


@pytest.mark.parametrize("url", [{"VONTA_DB_ENGINE_URL": "postgresql+psycopg2://nobody:x@127.0.0.1:9/nowhere"}, {}])
def test_import_opens_no_connection(tmp_path, url):
    code = (
        "import vonta_shared.types as t, vonta_shared as v\n"
        "print(v.db._ENGINE is None, sorted(m for m in __import__('sys').modules if m.startswith('vonta_shared.types')))\n"
    )
    done = run_fresh(code, tmp_path, **url)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(" ", 1)[0] == "True"
    assert "vonta_shared.types._perf_report" in done.stdout
    assert not list(tmp_path.iterdir())
