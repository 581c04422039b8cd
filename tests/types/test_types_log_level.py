import logging
import pickle

import dill
import pytest

from vonta_shared.types import LogLevel

LEVELS = [("VERBOSE", 5), ("DEBUG", 10), ("INFO", 20), ("WARNING", 30), ("ERROR", 40), ("CRITICAL", 50)]


def test_members_in_order_with_their_values():
    assert [(m.name, m.value) for m in LogLevel] == LEVELS
    assert sorted(LogLevel, reverse=True) == list(reversed(list(LogLevel)))


@pytest.mark.parametrize("name, value", LEVELS)
def test_a_level_is_its_number(name, value):
    level = LogLevel(value)
    assert level is LogLevel[name]
    assert level == value and isinstance(level, int)
    assert str(level) == f"{level}" == format(level, "") == str(value)
    assert repr(level) == f"<LogLevel.{name}: {value}>"
    assert pickle.loads(pickle.dumps(level)) is level
    assert dill.loads(dill.dumps(level)) is level


def test_standard_levels_come_from_logging_and_verbose_is_not_registered():
    for name in ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"):
        assert LogLevel[name] == getattr(logging, name)
    assert logging.getLevelName("VERBOSE") == "Level VERBOSE"
    assert logging.getLevelName(5) != "VERBOSE"
    assert LogLevel.DEBUG < LogLevel.INFO and LogLevel.WARNING == 30


@pytest.mark.parametrize("value", [0, 15, 51, -5])
def test_unknown_numbers_fail(value):
    with pytest.raises(ValueError):
        LogLevel(value)


def test_unknown_names_fail():
    with pytest.raises(KeyError):
        LogLevel["verbose"]


def test_class_identity():
    assert LogLevel.__module__ == "vonta_shared.types._log_level"
    assert LogLevel.__qualname__ == "LogLevel"
    assert LogLevel.__doc__ == "Enum class denoting log level."
