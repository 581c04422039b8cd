import sys
import threading

import pytest

from vonta_shared._ui import Ui

from ui_helpers import STAGE, run_python


def test_block_discards_stdout_but_not_stderr(tmp_path):
    code = (
        "import sys\n"
        "from vonta_shared._ui import Ui\n"
        "print('before')\n"
        "with Ui.suppress_stdout():\n"
        "    print('hidden')\n"
        "    sys.stdout.write('hidden too')\n"
        "    sys.stderr.write('still here')\n"
        "print('after')\n"
    )
    done = run_python(code, STAGE, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "before\nafter\n"
    assert "still here" in done.stderr


def test_block_binds_nothing_and_restores(ui):
    before = sys.stdout
    with ui.suppress_stdout() as bound:
        inside = sys.stdout
        print("swallowed")
    assert bound is None
    assert inside is not before and inside.closed
    assert sys.stdout is before


def test_error_in_block_passes_unchanged_and_restores():
    before = sys.stdout
    error = KeyError("boom")
    with pytest.raises(KeyError) as caught:
        with Ui.suppress_stdout():
            raise error
    assert caught.value is error
    assert sys.stdout is before


def test_nested_blocks_restore_innermost_first():
    before = sys.stdout
    with Ui.suppress_stdout():
        outer = sys.stdout
        with Ui.suppress_stdout():
            inner = sys.stdout
            assert inner is not outer
        assert sys.stdout is outer and not outer.closed
        assert inner.closed
    assert sys.stdout is before and outer.closed


def test_unopenable_null_device_changes_nothing(monkeypatch):
    before = sys.stdout
    monkeypatch.setattr("os.devnull", "/nonexistent-folder/null")
    with pytest.raises(FileNotFoundError):
        with Ui.suppress_stdout():
            pass
    assert sys.stdout is before


# Two threads whose blocks overlap: A enters, B enters, then they leave in the
# given order. Standard output must never be a closed file, and must end as it
# began.
@pytest.mark.parametrize("first_out", ["A", "B"])
def test_overlapping_blocks_on_two_threads(first_out):
    before = sys.stdout
    entered = {name: threading.Event() for name in "AB"}
    leave = {name: threading.Event() for name in "AB"}
    left = {name: threading.Event() for name in "AB"}
    errors = []

    def worker(name):
        try:
            with Ui.suppress_stdout():
                entered[name].set()
                leave[name].wait(10)
        except Exception as e:  # reported by the main thread
            errors.append(e)
        finally:
            left[name].set()

    threads = {name: threading.Thread(target=worker, args=(name,)) for name in "AB"}
    threads["A"].start()
    assert entered["A"].wait(10)
    threads["B"].start()
    assert entered["B"].wait(10)
    second_out = "B" if first_out == "A" else "A"
    leave[first_out].set()
    assert left[first_out].wait(10)
    assert not sys.stdout.closed
    assert sys.stdout is not before  # the other block still discards output
    leave[second_out].set()
    for t in threads.values():
        t.join(10)
    assert not errors
    assert sys.stdout is before
