import io

import numpy as np
import pandas as pd
import pytest
from rich.console import Console
from rich.table import Table
from rich.text import Text

NAN = float("nan")


def headers(table):
    return [str(column.header) for column in table.columns]


def rows(table):
    columns = [list(column.cells) for column in table.columns]
    count = len(table.rows)
    return [[str(col[i]) if i < len(col) else None for col in columns] for i in range(count)]


def rendered(table):
    console = Console(file=io.StringIO(), record=True, width=200, color_system=None)
    console.print(table)
    return console.export_text()


FRAMES = {
    "ints": (pd.DataFrame({"a": [1, -2], "b": [3, 2**62]}),
             ["", "a", "b"], [["0", "1", "3"], ["1", "-2", str(2**62)]]),
    "mixed int and float": (pd.DataFrame({"i": [1, 2], "f": [0.5, NAN]}),
                            ["", "i", "f"], [["0", "1.0", "0.5"], ["1", "2.0", "nan"]]),
    "floats": (pd.DataFrame({"x": [0.1, 1e20, -0.0, float("inf")]}),
               ["", "x"], [["0", "0.1"], ["1", "1e+20"], ["2", "-0.0"], ["3", "inf"]]),
    "strings and missing": (pd.DataFrame({"s": ["x", None], "n": [1.0, NAN]}),
                            ["", "s", "n"], [["0", "x", "1.0"], ["1", "None", "nan"]]),
    "named index": (pd.DataFrame({"v": [10, 20]}, index=pd.Index(["k1", "k2"], name="key")),
                    ["", "v"], [["0", "10"], ["1", "20"]]),
    "unnamed text index": (pd.DataFrame({"v": [5]}, index=["label"]), ["", "v"], [["0", "5"]]),
    "datetimes": (pd.DataFrame({"t": pd.to_datetime(["2024-01-02 00:00:00", "2024-03-04 05:06:07"])}),
                  ["", "t"], [["0", "2024-01-02 00:00:00"], ["1", "2024-03-04 05:06:07"]]),
    "timedeltas": (pd.DataFrame({"d": pd.to_timedelta(["1 day", "90min"])}),
                   ["", "d"], [["0", "1 days 00:00:00"], ["1", "0 days 01:30:00"]]),
    "datetimes and timedeltas": (pd.DataFrame({"t": pd.to_datetime(["2024-01-02"]),
                                               "d": pd.to_timedelta(["2h"])}),
                                 ["", "t", "d"], [["0", "2024-01-02 00:00:00", "0 days 02:00:00"]]),
    "missing datetime": (pd.DataFrame({"t": pd.to_datetime(["2024-01-02", None])}),
                         ["", "t"], [["0", "2024-01-02 00:00:00"], ["1", "NaT"]]),
    "datetime with ints": (pd.DataFrame({"t": pd.to_datetime(["2024-01-02"]), "n": [3]}),
                           ["", "t", "n"], [["0", "2024-01-02 00:00:00", "3"]]),
    "tz-aware datetimes": (pd.DataFrame({"t": pd.to_datetime(["2024-01-02"]).tz_localize("UTC")}),
                           ["", "t"], [["0", "2024-01-02 00:00:00+00:00"]]),
    "bools": (pd.DataFrame({"b": [True, False]}), ["", "b"], [["0", "True"], ["1", "False"]]),
    "bools and ints": (pd.DataFrame({"b": [True], "n": [4]}), ["", "b", "n"], [["0", "True", "4"]]),
    "markup-like cells": (pd.DataFrame({"[col]": ["[/usr/bin]", "[link]", "[bold]x"]}),
                          ["", "[col]"], [["0", "[/usr/bin]"], ["1", "[link]"], ["2", "[bold]x"]]),
    "non-text labels": (pd.DataFrame([[1, 2, 3]], columns=[0, 2.5, ("a", "b")]),
                        ["", "0", "2.5", "('a', 'b')"], [["0", "1", "2", "3"]]),
    "empty frame": (pd.DataFrame({"a": [], "b": []}), ["", "a", "b"], []),
    "rows without columns": (pd.DataFrame(index=range(2)), [""], [["0"], ["1"]]),
}


@pytest.mark.parametrize("df, expected_headers, expected_rows", FRAMES.values(), ids=FRAMES.keys())
def test_df_to_table_cells(ui, df, expected_headers, expected_rows):
    table = Table()
    assert ui.df_to_table(df, table) is table
    assert headers(table) == expected_headers
    assert rows(table) == expected_rows


@pytest.mark.parametrize("df, expected_headers, expected_rows", FRAMES.values(), ids=FRAMES.keys())
def test_df_to_table_without_index(ui, df, expected_headers, expected_rows):
    table = ui.df_to_table(df, Table(), show_index=False)
    assert headers(table) == expected_headers[1:]
    assert rows(table) == [row[1:] for row in expected_rows]


@pytest.mark.parametrize("index_name, header", [(None, ""), ("", ""), ("key", "key"), (0, ""), (7, "7")])
def test_index_header(ui, index_name, header):
    table = ui.df_to_table(pd.DataFrame({"v": [1]}), Table(), index_name=index_name)
    assert headers(table) == [header, "v"]


def test_cells_and_headers_are_plain_text(ui):
    table = ui.df_to_table(pd.DataFrame({"[b]h[/b]": ["[red]x[/red]"]}), Table())
    cells = [column.header for column in table.columns] + [cell for column in table.columns for cell in column.cells]
    assert all(isinstance(cell, Text) and not cell.spans for cell in cells)
    out = rendered(table)
    assert "[b]h[/b]" in out and "[red]x[/red]" in out


def test_bracket_cells_render_as_written(ui):
    df = pd.DataFrame({"path": ["[/usr/bin]", "[link]"], "n": [1, 2]})
    out = rendered(ui.df_to_table(df, Table(title="paths")))
    assert "[/usr/bin]" in out and "[link]" in out


def test_plain_cells_render_as_text_cells_would(ui):
    df = pd.DataFrame({"name": ["alpha", "beta"], "score": [0.25, 1.5]})
    by_text = rendered(ui.df_to_table(df, Table(title="t")))
    by_str = Table(title="t")
    for header in ["", "name", "score"]:
        by_str.add_column(header)
    for i, row in enumerate(df.values.tolist()):
        by_str.add_row(str(i), *map(str, row))
    assert by_text == rendered(by_str)


def test_existing_columns_stay_in_front(ui):
    table = Table("first")
    ui.df_to_table(pd.DataFrame({"a": [1]}), table)
    ui.df_to_table(pd.DataFrame({"b": [2]}), table, show_index=False)
    assert headers(table) == ["first", "", "a", "b"]
    assert len(table.rows) == 2


@pytest.mark.parametrize("df", [
    pd.DataFrame({"f32": np.array([0.1, 3.5], dtype=np.float32)}),
    pd.DataFrame({"u8": np.array([0, 255], dtype=np.uint8), "i8": np.array([-128, 127], dtype=np.int8)}),
    pd.DataFrame({"u64": np.array([2**64 - 1, 0], dtype=np.uint64)}),
    pd.DataFrame({"i16": np.array([-3, 3], dtype=np.int16), "i32": np.array([2**31 - 1, -2**31], dtype=np.int32)}),
    pd.DataFrame({"f16": np.array([0.1, 2], dtype=np.float16)}),
    pd.DataFrame({"c": [1 + 2j, -1j]}),
    pd.DataFrame({"n": pd.array([1, None], dtype="Int64")}),
    pd.DataFrame({"s": pd.array(["x", None], dtype="string")}),
    pd.DataFrame({"c": pd.Categorical(["lo", "hi"])}),
    pd.DataFrame({"o": [{"k": 1}, (1, 2)], "n": [None, 3]}),
    pd.DataFrame(np.arange(12, dtype=np.int64).reshape(3, 4)[:, ::2]),
])
def test_cells_are_str_of_listed_values(ui, df):
    expected = [[str(i), *map(str, row)] for i, row in enumerate(df.values.tolist())]
    assert rows(ui.df_to_table(df, Table())) == expected


def test_missing_values_not_replaced_by_na_rep(ui):
    table = ui.df_to_table(pd.DataFrame({"x": [NAN], "y": [None]}), Table())
    assert rows(table) == [["0", "nan", "None"]]


def test_argument_without_values_keeps_added_columns(ui):
    class OnlyColumns:
        columns = ["a"]

    table = Table()
    with pytest.raises(AttributeError, match="values"):
        ui.df_to_table(OnlyColumns(), table)
    assert headers(table) == ["", "a"]


class NoText:
    def __str__(self):
        raise ValueError("no text form")


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("cell", [1.5, NoText()], ids=["cells", "failing cell"])
def test_collector_state_is_kept(ui, enabled, cell):
    import gc

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        df = pd.DataFrame({"a": [cell]})
        if isinstance(cell, NoText):
            with pytest.raises(ValueError, match="no text form"):
                ui.df_to_table(df, Table())
        else:
            ui.df_to_table(df, Table())
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
