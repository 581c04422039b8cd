"""native::Finally and native::wait_until."""
import _thread
import threading

import pytest


# ---------------------------------------------------------------- clean-up

def test_a_failing_clean_up_is_reported_not_fatal(testmod, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    error = OSError("disk gone")

    def clean_up():
        raise error

    assert testmod.clean_up_with(clean_up) == "done"
    assert [r.exc_value for r in reported] == [error]


# ---------------------------------------------------------------- waiting

def test_wait_until_releases_the_gil_and_can_give_up(testmod):
    flag = threading.Event()
    timer = threading.Timer(0.05, flag.set)
    timer.start()
    try:
        assert testmod.wait_for_flag(flag) is True
    finally:
        timer.join()
    assert testmod.wait_for_flag(threading.Event(), 3) is False


def test_wait_until_lets_ctrl_c_through(testmod):
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            testmod.wait_for_flag(threading.Event())
    finally:
        timer.join()
