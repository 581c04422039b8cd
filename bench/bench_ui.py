"""df_to_table against the same rich table built in a plain Python loop.

Run: PYTHONPATH=build/dev/stage python bench/bench_ui.py [rows]
Both sides build Text cells (plain text, not markup) from str() of each value
of df.values.tolist(), after the same datetime conversion; the ratio is
native time / Python time, measured side by side in one run.
"""
import sys
import time

import numpy as np
import pandas as pd
from rich.table import Table
from rich.text import Text

from vonta_shared import ui


def python_df_to_table(df, rich_table, show_index=True, index_name=None):
    if show_index:
        rich_table.add_column(Text(str(index_name) if index_name else ""))
    for label in df.columns:
        rich_table.add_column(Text(str(label)))
    values = df.values
    if values.dtype.kind in "Mm":
        values = df.astype(object).values
    for position, row in enumerate(values.tolist()):
        cells = [Text(str(position))] if show_index else []
        cells.extend(Text(str(value)) for value in row)
        rich_table.add_row(*cells)
    return rich_table


def frames(rows):
    rng = np.random.default_rng(41421)
    numeric = pd.DataFrame({f"c{i}": rng.normal(size=rows) if i % 2 else rng.integers(0, 10**6, rows)
                            for i in range(10)})
    mixed = numeric.copy()
    for i in range(0, 10, 3):
        mixed[f"c{i}"] = [f"name {v}" for v in numeric[f"c{i}"]]
    ints = pd.DataFrame({f"c{i}": rng.integers(-10**9, 10**9, rows) for i in range(10)})
    return {"float (mixed int/float)": numeric, "object (text and numbers)": mixed, "int": ints}


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"df_to_table, {rows} x 10 frames (best of 3)")
    for name, df in frames(rows).items():
        native = python = None
        for _ in range(3):  # interleaved, so both see the same machine state
            t_native = best_of(lambda: ui.df_to_table(df, Table()), repeat=1)
            t_python = best_of(lambda: python_df_to_table(df, Table()), repeat=1)
            native = t_native if native is None else min(native, t_native)
            python = t_python if python is None else min(python, t_python)
        print(f"  {name:28s} native {native:7.3f} s   python loop {python:7.3f} s   ratio {native / python:.2f}x")


if __name__ == "__main__":
    main()
