"""The suite-wide rule of tests/conftest.py: under CI a skip is a failure."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

CONFTEST = Path(__file__).resolve().parents[1] / "conftest.py"
HELPERS = CONFTEST.with_name("helpers.py")

SAMPLE = '''
import pytest

@pytest.fixture
def server():
    pytest.skip("no server")

def test_runs():
    pass

def test_skips_in_body():
    pytest.skip("no browser")

@pytest.mark.skip(reason="marked")
def test_skip_marker():
    pass

def test_skips_in_fixture(server):
    pass

@pytest.mark.xfail(reason="known", strict=True)
def test_expected_failure():
    assert False
'''
SKIPPED_MODULE = 'import pytest\npytest.skip("no kernel", allow_module_level=True)\n'


def outcomes(folder, ci):
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    env["PYTEST_DISABLE_PLUGIN_AUTOLOAD"] = "1"  # the rule alone, and a quicker start
    if ci is not None:
        env["CI"] = ci
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", str(folder)],
                          cwd=folder, env=env, capture_output=True, text=True, timeout=120)
    last = done.stdout.strip().splitlines()[-1]
    counts = {word: int(n) for n, word in re.findall(r"(\d+) (\w+)", last) if not word.startswith("warning")}
    return done.returncode, counts, done.stdout


@pytest.fixture
def sample(tmp_path):
    shutil.copy(CONFTEST, tmp_path / "conftest.py")
    shutil.copy(HELPERS, tmp_path / "helpers.py")
    return tmp_path


# Skips in setup (markers, fixtures) count as errors, skips in a test body as failures; a
# module skipped at import stops the run at collection, as any collection error does.
@pytest.mark.parametrize("module, ci, rc, counts, reasons", [
    (SAMPLE, None, 0, {"passed": 1, "skipped": 3, "xfailed": 1}, []),
    (SAMPLE, "false", 0, {"passed": 1, "skipped": 3, "xfailed": 1}, []),
    (SAMPLE, "true", 1, {"passed": 1, "failed": 1, "errors": 2, "xfailed": 1}, ["no server", "no browser", "marked"]),
    (SAMPLE, "1", 1, {"passed": 1, "failed": 1, "errors": 2, "xfailed": 1}, ["no server", "no browser", "marked"]),
    (SKIPPED_MODULE, None, 5, {"skipped": 1}, []),
    (SKIPPED_MODULE, "true", 2, {"error": 1}, ["no kernel"]),
])
def test_skips_fail_only_under_ci_and_expected_failures_keep_their_meaning(sample, module, ci, rc, counts, reasons):
    (sample / "test_sample.py").write_text(module)
    got_rc, got_counts, output = outcomes(sample, ci)
    assert (got_rc, got_counts) == (rc, counts)
    for reason in reasons:
        assert f"skipped under CI, where every test must run: {reason}" in output


WARNS = '''
import warnings

import pytest
import sqlalchemy.exc as sa_exc

@pytest.mark.parametrize("category", [sa_exc.SAWarning, sa_exc.SADeprecationWarning, sa_exc.RemovedIn20Warning])
def test_sqlalchemy_warning(category):
    warnings.warn(category("sloppy"))

def test_other_warning():
    warnings.warn(UserWarning("harmless"))
'''


def test_sqlalchemy_warnings_fail_tests_under_the_project_settings(sample):
    (sample / "test_sample.py").write_text(WARNS)
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                           "-c", str(CONFTEST.parents[1] / "pyproject.toml"), "--rootdir", str(sample), str(sample)],
                          cwd=sample, capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"})
    assert done.stdout.strip().splitlines()[-1].startswith("3 failed, 1 passed"), done.stdout


LEAKS = '''
import subprocess
import sys

def test_leaves_a_child_running():
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])

def test_cleans_up_after_itself():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    child.terminate()
    child.wait()
'''


def test_processes_left_running_are_named_and_ended(sample):
    import psutil

    (sample / "test_sample.py").write_text(LEAKS)
    runner = subprocess.Popen([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", str(sample)],
                              cwd=sample, stdout=subprocess.PIPE, text=True,
                              env={**os.environ, "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"})
    out, _ = runner.communicate(timeout=120)
    assert runner.returncode == 0, out
    report = out.split("processes the tests left running (now ended)", 1)[1]
    assert report.count("time.sleep(120)") == 1
    pid = int(report.split()[1])
    assert not psutil.pid_exists(pid) or psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
