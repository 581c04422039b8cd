"""Rules for the whole suite.

Under CI (CI=true) every test must run: a skip there means a server, browser or
kernel that the machine set-up failed to provide, so it is reported as a failure.
Expected failures (xfail) are not skips and keep their meaning.

At the end, processes that tests started and left running are named and ended.
"""
import pytest

from helpers import IN_CI


def _fail_skip(report):
    if not (IN_CI and report.skipped and not hasattr(report, "wasxfail")):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = reason.removeprefix("Skipped: ")
    report.outcome = "failed"
    report.longrepr = f"skipped under CI, where every test must run: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _fail_skip(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _fail_skip(outcome.get_result())



@pytest.fixture
def in_threads():
    """Runs work(k) for k in range(count) on `count` threads started at once
    (8 unless told); returns what each returned or raised, by k."""
    import threading

    def run_all(work, count=8):
        start = threading.Barrier(count)
        results = [None] * count

        def run(k):
            start.wait()
            try:
                results[k] = work(k)
            except BaseException as error:  # handed to the test, not lost in the thread
                results[k] = error

        threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in threads)
        return results

    return run_all


def pytest_sessionfinish(session, exitstatus):
    """Tests must leave no process running: name the ones left, then end them."""
    try:
        import psutil  # comes with the kernel packages; without it there is nothing to check
    except ImportError:
        return
    children = [p for p in psutil.Process().children(recursive=True) if p.status() != psutil.STATUS_ZOMBIE]
    _, left = psutil.wait_procs(children, timeout=5)  # a grace period for ones on their way out
    if not left:
        return
    lines = []
    for proc in left:
        try:
            lines.append(f"{proc.pid} {' '.join(proc.cmdline())[:200]}")
            proc.terminate()
        except psutil.NoSuchProcess:
            pass
    _, stubborn = psutil.wait_procs(left, timeout=5)
    for proc in stubborn:
        proc.kill()
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_sep("=", "processes the tests left running (now ended)", yellow=True)
        for line in lines:
            reporter.write_line(line)
