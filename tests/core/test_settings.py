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
    assert proc.stderr.strip().splitlines()[-1].startswith(("ImportError", "dynaconf.vendor.tomllib.TOMLDecodeError"))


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
