"""Settings: fallbacks, settings files, VONTA_ variables and explicit values, each in a fresh interpreter."""
import json
import re
from pathlib import Path

import pytest

import vonta_shared
from core_helpers import clean_environment, run_json, run_python

PACKAGE = Path(vonta_shared.__file__).parent

FIELDS = [
    "DEBUG_MODE", "DB_ENGINE_URL", "DB_ALWAYS_REBUILD", "DB_USE_TEST_CONFIG", "DB_ECHO",
    "ESTIMATOR_SIZE_LIMIT_BYTES", "APP_HOST", "APP_PORT", "APP_PATH", "OUTPUT_PATH", "PICKLE_STORE_PATH",
    "SHOW_CONSOLE_OUTPUT", "SHOW_CONSOLE_DETAIL", "SHOW_PROGRESS", "CAPTURE_DEPENDENCY_LOGGING", "LOG_LEVEL",
    "LOG_FILE", "LOG_FILE_RETENTION", "AVAILABLE_COLOR_PALLETE", "GROUP_COLOR_MAPPING", "H2O_FILE_STORE_PATH",
    "SETTINGS_FILE_ID", "DEMOGRAPHIC_ESTIMATION_DATA_DIR",
]

PALETTE = ["#AF3D31", "#2C6FBF", "#2A9E35", "#7C308E", "#BCA958", "#3E2599", "#32759B", "#719E10"]

# Prints every field of Config(**explicit) as [kind, value]; path values are
# reported as such, so a path and its text can be told apart. The source hands
# lists and mappings out as its own subclasses of list and dict.
PROBE = """
import json, pathlib, sys
from vonta_shared._config import Config
record = Config(**json.loads(sys.argv[1]))
KINDS = [(pathlib.PurePath, "path"), (bool, "bool"), (int, "int"), (str, "str"), (list, "list"), (dict, "dict"),
         (type(None), "NoneType")]
def shown(v):
    kind = next(name for cls, name in KINDS if isinstance(v, cls))
    return [kind, str(v) if kind == "path" else v]
print(json.dumps({"order": list(Config.__fields__), "values": {k: shown(getattr(record, k)) for k in Config.__fields__}}))
"""


def fallbacks(home: Path) -> dict:
    out = PACKAGE.parent / ".output"
    return {
        "DEBUG_MODE": ["bool", False],
        "DB_ENGINE_URL": ["NoneType", None],
        "DB_ALWAYS_REBUILD": ["bool", False],
        "DB_USE_TEST_CONFIG": ["bool", False],
        "DB_ECHO": ["bool", False],
        "ESTIMATOR_SIZE_LIMIT_BYTES": ["int", 30000000],
        "APP_HOST": ["str", "localhost"],
        "APP_PORT": ["int", 8000],
        "APP_PATH": ["path", str(PACKAGE / "resources" / "_app")],
        "OUTPUT_PATH": ["str", str(out)],
        "PICKLE_STORE_PATH": ["str", str(out / ".store")],
        "SHOW_CONSOLE_OUTPUT": ["bool", True],
        "SHOW_CONSOLE_DETAIL": ["bool", False],
        "SHOW_PROGRESS": ["bool", True],
        "CAPTURE_DEPENDENCY_LOGGING": ["bool", False],
        "LOG_LEVEL": ["str", "DEBUG"],
        "LOG_FILE": ["str", str(out / "logs" / "vonta_{time}.log")],
        "LOG_FILE_RETENTION": ["str", "10 days"],
        "AVAILABLE_COLOR_PALLETE": ["list", PALETTE],
        "GROUP_COLOR_MAPPING": ["dict", {}],
        "H2O_FILE_STORE_PATH": ["str", "./.output/.h2o-estimators"],
        "SETTINGS_FILE_ID": ["NoneType", None],
        "DEMOGRAPHIC_ESTIMATION_DATA_DIR": ["str", str(home / ".cache" / "vonta_disparity")],
    }


def probe(workdir: Path, files=None, env=None, explicit=None) -> dict:
    """Config(**explicit) built in a fresh interpreter in `workdir` holding `files`, with only `env` set."""
    for name, text in (files or {}).items():
        (workdir / name).write_text(text)
    environment = clean_environment(HOME=str(home_of(workdir)), **(env or {}))
    return run_json(PROBE, workdir, environment, [json.dumps(explicit or {})])


def home_of(workdir: Path) -> Path:
    return workdir.parent / "home"


SETTINGS_TOML = """
[default]
APP_HOST = "files.example"
APP_PORT = 9100
DB_ENGINE_URL = "sqlite:///from-file.db"
AVAILABLE_COLOR_PALLETE = ["#000000", "#FFFFFF"]

[default.GROUP_COLOR_MAPPING]
treated = "#111111"
"""

SECRETS_TOML = """
[default]
SETTINGS_FILE_ID = "secret-file-7"
DB_ECHO = true
"""

CASES = {
    "fallbacks": dict(expected={}),
    "settings.toml": dict(
        files={"settings.toml": SETTINGS_TOML},
        expected={
            "APP_HOST": ["str", "files.example"],
            "APP_PORT": ["int", 9100],
            "DB_ENGINE_URL": ["str", "sqlite:///from-file.db"],
            "AVAILABLE_COLOR_PALLETE": ["list", ["#000000", "#FFFFFF"]],
            "GROUP_COLOR_MAPPING": ["dict", {"treated": "#111111"}],
        },
    ),
    ".secrets.toml": dict(
        files={".secrets.toml": SECRETS_TOML},
        expected={"SETTINGS_FILE_ID": ["str", "secret-file-7"], "DB_ECHO": ["bool", True]},
    ),
    "environment section of the file": dict(
        files={"settings.toml": '[development]\nLOG_LEVEL = "WARNING"\n'},
        expected={"LOG_LEVEL": ["str", "WARNING"]},
    ),
    "VONTA_ variables": dict(
        env={
            "VONTA_APP_PORT": "9200",
            "VONTA_DEBUG_MODE": "true",
            "VONTA_LOG_LEVEL": "INFO",
            "VONTA_ESTIMATOR_SIZE_LIMIT_BYTES": "1234",
            "VONTA_AVAILABLE_COLOR_PALLETE": '["#ABCDEF"]',
        },
        expected={
            "APP_PORT": ["int", 9200],
            "DEBUG_MODE": ["bool", True],
            "LOG_LEVEL": ["str", "INFO"],
            "ESTIMATOR_SIZE_LIMIT_BYTES": ["int", 1234],
            "AVAILABLE_COLOR_PALLETE": ["list", ["#ABCDEF"]],
        },
    ),
    "explicit over files and variables": dict(
        files={"settings.toml": '[default]\nAPP_HOST = "from-file"\nESTIMATOR_SIZE_LIMIT_BYTES = 100\n'},
        env={"VONTA_APP_HOST": "from-env", "VONTA_ESTIMATOR_SIZE_LIMIT_BYTES": "200"},
        explicit={"APP_HOST": "explicit", "ESTIMATOR_SIZE_LIMIT_BYTES": 40000000, "DB_ENGINE_URL": None},
        expected={"APP_HOST": ["str", "explicit"], "ESTIMATOR_SIZE_LIMIT_BYTES": ["int", 40000000]},
    ),
    "OUTPUT_PATH moves nothing else": dict(
        env={"VONTA_OUTPUT_PATH": "/srv/elsewhere"},
        expected={"OUTPUT_PATH": ["str", "/srv/elsewhere"]},
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_record_defaults(workdir, case):
    seen = probe(workdir, case.get("files"), case.get("env"), case.get("explicit"))
    assert seen["order"] == FIELDS
    assert seen["values"] == {**fallbacks(home_of(workdir)), **case["expected"]}


ESTIMATOR_LOOKUPS = """
import json
import vonta_shared._config as config

first = config.Config()
# Later changes of the source reach only the one default that is looked up per record.
config._settings.set("ESTIMATOR_SIZE_LIMIT_BYTES", 31000000)
config._settings.set("APP_HOST", "changed.example")
second = config.Config()

real, asked = config._settings, []
class Counting:
    def get(self, name, fallback=None):
        asked.append(name)
        return real.get(name, fallback)
config._settings = Counting()
config.Config()
config.Config()
config.Config(ESTIMATOR_SIZE_LIMIT_BYTES=7)
print(json.dumps([first.ESTIMATOR_SIZE_LIMIT_BYTES, second.ESTIMATOR_SIZE_LIMIT_BYTES, second.APP_HOST, asked]))
"""


def test_estimator_size_limit_is_looked_up_at_every_construction(workdir):
    first, second, host, asked = run_json(ESTIMATOR_LOOKUPS, workdir)
    assert (first, second, host) == (30000000, 31000000, "localhost")
    assert asked == ["ESTIMATOR_SIZE_LIMIT_BYTES", "ESTIMATOR_SIZE_LIMIT_BYTES"]


EXPLICIT_VALUES = [
    ("ESTIMATOR_SIZE_LIMIT_BYTES", 40000000, None),
    ("ESTIMATOR_SIZE_LIMIT_BYTES", 0, None),
    ("ESTIMATOR_SIZE_LIMIT_BYTES", 40000001, "ensure this value is less than or equal to 40000000"),
    ("APP_PORT", "eighty", "value is not a valid integer"),
    ("DEBUG_MODE", "perhaps", "value could not be parsed to a boolean"),
    ("AVAILABLE_COLOR_PALLETE", 5, "value is not a valid list"),
    ("GROUP_COLOR_MAPPING", [1, 2, 3], "value is not a valid dict"),
    ("DB_ENGINE_URL", None, None),
    ("SETTINGS_FILE_ID", "file-1", None),
]

VALIDATE = """
import json, sys
import pydantic
from vonta_shared._config import Config
outcomes = []
for name, value in json.loads(sys.argv[1]):
    try:
        record = Config(**{name: value})
        outcomes.append(["ok", getattr(record, name)])
    except pydantic.ValidationError as error:
        outcomes.append(["error", [e["loc"][0] for e in error.errors()], str(error)])
print(json.dumps(outcomes))
"""


def test_explicit_values_are_checked(workdir):
    outcomes = run_json(VALIDATE, workdir, args=[json.dumps([[n, v] for n, v, _ in EXPLICIT_VALUES])])
    for (name, value, message), outcome in zip(EXPLICIT_VALUES, outcomes):
        if message is None:
            assert outcome == ["ok", value], name
        else:
            assert outcome[0:2] == ["error", [name]], name
            assert message in outcome[2]


BAD_FILE = """
import vonta_shared._config
"""


def test_unreadable_settings_file_stops_the_import(workdir):
    (workdir / "settings.toml").write_text("[default\nAPP_HOST = ")


    proc = run_python(BAD_FILE, workdir, clean_environment(HOME=str(home_of(workdir))), check=False)
    assert proc.returncode != 0
    # The parser's own error reaches the user, as the import error itself or as its cause.
    assert re.search(r"^\S*TOMLDecodeError: Expected ']'", proc.stderr, re.M), proc.stderr
    assert proc.stderr.strip().splitlines()[-1].startswith(
        ("ImportError", "dynaconf.vendor.tomllib.TOMLDecodeError", "ValueError: settings.toml is not valid TOML: "))


def test_record_class_declares_typed_fields_only():
    import typing

    import pydantic

    from vonta_shared._config import Config

    assert (Config.__module__, Config.__qualname__, Config.__bases__) == ("vonta_shared._config", "Config",
                                                                         (pydantic.BaseModel,))
    hints = Config.__annotations__
    assert list(hints) == FIELDS
    kinds = {bool: [], typing.Optional[str]: [], int: [], str: [], list: [], dict: []}
    for name, hint in hints.items():
        kinds[hint].append(name)
    assert kinds == {
        bool: ["DEBUG_MODE", "DB_ALWAYS_REBUILD", "DB_USE_TEST_CONFIG", "DB_ECHO", "SHOW_CONSOLE_OUTPUT",
               "SHOW_CONSOLE_DETAIL", "SHOW_PROGRESS", "CAPTURE_DEPENDENCY_LOGGING"],
        typing.Optional[str]: ["DB_ENGINE_URL", "SETTINGS_FILE_ID"],
        int: ["ESTIMATOR_SIZE_LIMIT_BYTES", "APP_PORT"],
        str: ["APP_HOST", "APP_PATH", "OUTPUT_PATH", "PICKLE_STORE_PATH", "LOG_LEVEL", "LOG_FILE",
              "LOG_FILE_RETENTION", "H2O_FILE_STORE_PATH", "DEMOGRAPHIC_ESTIMATION_DATA_DIR"],
        list: ["AVAILABLE_COLOR_PALLETE"],
        dict: ["GROUP_COLOR_MAPPING"],
    }
    assert [k for k in vars(Config) if not k.startswith("_")] == []


# A value from a settings file or a VONTA_ variable is taken as the type TOML
# gives it (the variables are read as TOML too); one of the wrong type stops
# the import with one error that names the setting, the value, its source and
# the type wanted.
WRONG_TYPES = [
    ("settings.toml", 'DB_ECHO = "false"', "DB_ECHO must be true or false, not the text 'false' (settings.toml)"),
    (".secrets.toml", "SHOW_PROGRESS = 2", "SHOW_PROGRESS must be true or false, not the integer 2 (.secrets.toml)"),
    ("settings.toml", 'APP_PORT = "8080"', "APP_PORT must be an integer, not the text '8080' (settings.toml)"),
    ("settings.toml", "APP_PORT = true", "APP_PORT must be an integer, not the boolean true (settings.toml)"),
    ("settings.toml", 'AVAILABLE_COLOR_PALLETE = "#000000"',
     "AVAILABLE_COLOR_PALLETE must be a list, not the text '#000000' (settings.toml)"),
    ("settings.toml", "APP_HOST = [1, 2]", "APP_HOST must be a text, not the list [1, 2] (settings.toml)"),
    ("settings.toml", "GROUP_COLOR_MAPPING = []", "GROUP_COLOR_MAPPING must be a table, not the list [] (settings.toml)"),
    ("settings.toml", "ESTIMATOR_SIZE_LIMIT_BYTES = 40000001",
     "ESTIMATOR_SIZE_LIMIT_BYTES must be at most 40000000, not the integer 40000001 (settings.toml)"),
    (".secrets.toml", "APP_PORT = ", ".secrets.toml is not valid TOML: Invalid value (at line 2, column 12)"),
    ("VONTA_APP_PORT", "eighty", "APP_PORT must be an integer, not the text 'eighty' (VONTA_APP_PORT)"),
    ("VONTA_APP_PORT", "8080.5", "APP_PORT must be an integer, not the number 8080.5 (VONTA_APP_PORT)"),
    ("VONTA_SHOW_CONSOLE_OUTPUT", "no",
     "SHOW_CONSOLE_OUTPUT must be true or false, not the text 'no' (VONTA_SHOW_CONSOLE_OUTPUT)"),
    ("VONTA_AVAILABLE_COLOR_PALLETE", "red",
     "AVAILABLE_COLOR_PALLETE must be a list, not the text 'red' (VONTA_AVAILABLE_COLOR_PALLETE)"),
    ("VONTA_LOG_LEVEL", "false", "LOG_LEVEL must be a text, not the boolean false (VONTA_LOG_LEVEL)"),
    ("VONTA_DB_ENGINE_URL", "@none", None),  # an optional text may be none
    ("VONTA_APP_HOST", "@none", "APP_HOST must be a text, not none (VONTA_APP_HOST)"),
]


@pytest.mark.parametrize("source, value, message", WRONG_TYPES, ids=[f"{s}:{v}" for s, v, _ in WRONG_TYPES])
def test_a_setting_of_the_wrong_type_stops_the_import_with_one_error(workdir, source, value, message):
    env = clean_environment(HOME=str(home_of(workdir)))
    if source.startswith("VONTA_"):
        env[source] = value
    else:
        (workdir / source).write_text(f"[default]\n{value}\n")
    proc = run_python("import vonta_shared", workdir, env, check=message is None)
    if message is not None:
        assert proc.returncode == 1
        assert proc.stderr.strip().splitlines()[-1] == f"ValueError: {message}"


def test_values_of_the_right_type_are_taken_with_lossless_conversions(workdir):
    files = {"settings.toml": "[default]\nDB_ECHO = 1\nSHOW_CONSOLE_OUTPUT = 0\nESTIMATOR_SIZE_LIMIT_BYTES = 3e7\n"
                              "APP_PORT = 9100.0\nLOG_FILE_RETENTION = \"1 day\"\n"}
    env = {"VONTA_SETTINGS_FILE_ID": "12345", "VONTA_LOG_LEVEL": '"10"', "VONTA_DEBUG_MODE": "@bool true",
           "VONTA_APP_HOST": "127.0.0.1", "VONTA_GROUP_COLOR_MAPPING": '{a = "#111111"}',
           "VONTA_H2O_FILE_STORE_PATH": "0x10"}
    seen = probe(workdir, files, env)
    assert seen["values"] == {**fallbacks(home_of(workdir)),
                              "DB_ECHO": ["bool", True], "SHOW_CONSOLE_OUTPUT": ["bool", False],
                              "ESTIMATOR_SIZE_LIMIT_BYTES": ["int", 30000000], "APP_PORT": ["int", 9100],
                              "LOG_FILE_RETENTION": ["str", "1 day"], "SETTINGS_FILE_ID": ["str", "12345"],
                              "LOG_LEVEL": ["str", "10"], "DEBUG_MODE": ["bool", True],
                              "APP_HOST": ["str", "127.0.0.1"], "GROUP_COLOR_MAPPING": ["dict", {"a": "#111111"}],
                              "H2O_FILE_STORE_PATH": ["str", "0x10"]}
