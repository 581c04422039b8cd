"""The sub-module finder: specs, lazy loading, resources, pickling, fresh interpreters."""
import importlib
import importlib.util
import pickle
import sys
from pathlib import Path

import dill
import importlib_resources
import pytest

import vonta_shared
from core_helpers import run_json, run_python

SHARED_OBJECT = vonta_shared.__file__
PACKAGE = Path(SHARED_OBJECT).parent

# name -> where its sub-modules are searched: None for a plain module; code
# packages hold their sub-modules in the shared object, so no folder at all.
SPECS = {
    "vonta_shared.const": None,
    "vonta_shared._config": None,
    "vonta_shared._utilities": None,
    "vonta_shared._ui": [],
    "vonta_shared._ui._ui": None,
    "vonta_shared.resources": [str(PACKAGE / "resources")],
    "vonta_shared.resources.xlsx": [str(PACKAGE / "resources" / "xlsx")],
}


@pytest.mark.parametrize("name", SPECS)
def test_spec_of_sub_module(name):
    spec = importlib.util.find_spec(name)
    assert spec.name == name
    assert spec.origin == SHARED_OBJECT
    assert spec.loader is importlib.util.find_spec("vonta_shared.const").loader
    assert spec.submodule_search_locations == SPECS[name]
    assert spec.parent == (name if SPECS[name] is not None else name.rpartition(".")[0])
    module = importlib.import_module(name)
    assert (module.__name__, module.__spec__.name, module.__file__) == (name, name, SHARED_OBJECT)
    parent = sys.modules[name.rpartition(".")[0]]
    assert getattr(parent, name.rpartition(".")[2]) is module


@pytest.mark.parametrize("name", ["vonta_shared.no_such_module", "vonta_shared.const.deeper", "vonta_shared.resources.nope"])
def test_unknown_names_fall_through(name):
    with pytest.raises(ModuleNotFoundError) as raised:
        importlib.import_module(name)
    assert raised.value.name == name


def test_import_in_a_fresh_interpreter(workdir):
    proc = run_python("import vonta_shared.const as c; print(c.DEFAULT_RANDOM_STATE, c.__name__)", workdir)
    assert proc.stdout.split() == ["41421", "vonta_shared.const"]


LAZY = """
import json, sys
import vonta_shared
never_by_the_root = ["vonta_shared.orm", "vonta_shared.types", "vonta_shared._api", "vonta_shared.resources.xlsx"]
before = [n for n in never_by_the_root if n in sys.modules]
import vonta_shared.resources.xlsx
print(json.dumps([before, "vonta_shared.resources.xlsx" in sys.modules]))
"""


def test_sub_modules_load_on_import(workdir):
    assert run_json(LAZY, workdir) == [[], True]


@pytest.mark.parametrize(
    "package, name, kind",
    [
        ("vonta_shared.resources", "logo.svg", "file"),
        ("vonta_shared.resources", "ipynb.css", "file"),
        ("vonta_shared.resources", "_app", "dir"),
        ("vonta_shared.resources", "xlsx", "dir"),
    ],
)
def test_resource_files(package, name, kind):
    entry = importlib_resources.files(package) / name
    assert entry.is_file() if kind == "file" else entry.is_dir()
    if kind == "file":
        assert entry.read_text()


def test_xlsx_is_a_readable_data_package():
    folder = importlib_resources.files("vonta_shared.resources.xlsx")
    assert folder.is_dir()
    assert Path(str(folder)) == PACKAGE / "resources" / "xlsx"


@pytest.mark.parametrize("pickler", [pickle, dill], ids=["pickle", "dill"])
def test_classes_of_sub_modules_pickle_by_reference(pickler):
    from vonta_shared._config import Config
    from vonta_shared._utilities import Utilities

    for cls in (Config, Utilities):
        assert pickler.loads(pickler.dumps(cls)) is cls
    record = Config(APP_HOST="pickled.example", GROUP_COLOR_MAPPING={"a": "#000000"})
    again = pickler.loads(pickler.dumps(record))
    assert type(again) is Config
    assert again == record


def test_pickled_record_loads_in_a_fresh_interpreter(workdir):
    from vonta_shared._config import Config

    (workdir / "record.pickle").write_bytes(pickle.dumps(Config(APP_PORT=8123)))
    code = "import pickle, json; r = pickle.load(open('record.pickle', 'rb')); print(json.dumps([type(r).__module__, type(r).__qualname__, r.APP_PORT]))"
    assert run_json(code, workdir) == ["vonta_shared._config", "Config", 8123]
