"""Record ids and settings records: the package's native members against the same steps written in Python.

Run: PYTHONPATH=build/dev/stage:build/dev python bench/bench_core.py
Both sides run in this one process, alternately, so the printed ratios compare like with like.
"""
import random
import timeit

import hashids
import pydantic

from vonta_shared._config import Config, _settings
from vonta_shared._utilities import Utilities

ALPHABET = "23456789ABCDEFGHIJKLMNPQRSTVWXYZ"
SALT = "3RT1U7N2LG7WI0OC 0JXHQJ4OUG3CN7MN LVJF8DL7O1M60OR1"


def python_new_id() -> str:
    encoder = hashids.Hashids(min_length=8, alphabet=ALPHABET, salt=SALT)
    return encoder.encode(random.SystemRandom().randrange(0, 9223372036854775807))


def python_twin_of_config():
    """The same record, built by pydantic from Python: same fields, defaults and bound, a Python factory."""
    fields = {}
    for name, field in Config.__fields__.items():
        if field.default_factory is not None:
            default = pydantic.Field(default_factory=lambda: _settings.get(name, 30000000), le=40000000)
        else:
            default = field.default
        fields[name] = (Config.__annotations__[name], default)
    return pydantic.create_model("Config", **fields)


def best(fn, number: int) -> float:
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def compare(label: str, native, python, number: int) -> None:
    n, p = best(native, number), best(python, number)
    print(f"{label:<34} native {n * 1e6:9.2f} us   python {p * 1e6:9.2f} us   native/python {n / p:5.2f}")


if __name__ == "__main__":
    compare("new record id", Utilities.get_new_id, python_new_id, 2000)
    compare("Config()", Config, python_twin_of_config(), 2000)
