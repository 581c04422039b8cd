import pickle

import dill
import pandas as pd
import pydantic
import pytest

from vonta_shared.types import PerfReport

from types_support import ID_FORM

NOTE = ("(Timers are available as a collection of pandas dataframes on the `timers` attribute of the "
        "`PerfReport` type.)")


def shown(console):
    text = console.export_text()
    return " ".join(text.split())


def test_an_empty_report_holds_only_the_note(recording_console):
    PerfReport().show()
    lines = recording_console.export_text().splitlines()
    assert "Performance Report" in lines[0] and lines[0].startswith("╭")
    assert lines[-1].startswith("╰")
    assert " ".join(line.strip("│ ") for line in lines[1:-1]) == NOTE


@pytest.mark.parametrize("empty", [None, ""])
def test_empty_description_and_body_are_skipped(recording_console, empty):
    PerfReport(name="R").show()
    plain = recording_console.export_text(clear=True)
    PerfReport(name="R", description=empty, body=empty, timers={}).show()
    assert recording_console.export_text() == plain


def test_description_body_and_timers_in_order(recording_console, monkeypatch):
    import vonta_shared

    monkeypatch.setattr(vonta_shared.CONFIG, "SHOW_CONSOLE_OUTPUT", False)
    report = PerfReport(
        name="Fit timings",
        description="centred [x](y) [/usr/bin]",
        body="# Heading\n\nsome *body*",
        timers={"fit": pd.DataFrame({"step": ["a"], "seconds": [1.5]}),
                "predict": pd.DataFrame({"step": ["b"], "seconds": [0.25]})},
    )
    report.timers["broken"] = "not a frame"
    report.show()
    text = shown(recording_console)
    order = [text.index(part) for part in
             ("Fit timings", "centred [x](y) [/usr/bin]", "Heading", "some body", "fit", "1.5", "predict", "0.25",
              "(Timers are available")]
    assert order == sorted(order)
    assert "not a frame" not in text and "broken" not in text
    assert "0 " not in text.split("fit")[1].split("1.5")[0]  # no index column


def test_timers_must_be_frames():
    with pytest.raises(pydantic.ValidationError):
        PerfReport(timers={"x": [1, 2]})
    assert PerfReport(timers_json="{}").timers_json == "{}"


def test_reports_get_their_own_ids_and_pickle():
    first, second = PerfReport(), PerfReport()
    assert first.id != second.id and ID_FORM.fullmatch(first.id)
    report = PerfReport(name="n", timers={"t": pd.DataFrame({"a": [1]})})
    for dumps, loads in ((pickle.dumps, pickle.loads), (dill.dumps, dill.loads)):
        copy = loads(dumps(report))
        assert copy.name == "n" and copy.timers["t"].equals(report.timers["t"])
    assert [f for f in PerfReport.__fields__] == ["id", "name", "description", "body", "timers", "timers_json"]
    assert PerfReport.__module__ == "vonta_shared.types._perf_report" and PerfReport.__doc__ == "Performance report."


def test_notebook_hook_shows_the_panel(recording_console):
    assert PerfReport(name="hooked")._ipython_display_() is None
    assert "hooked" in recording_console.export_text()
