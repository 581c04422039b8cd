"""Every method of the package's classes is named after the attribute that
holds it, as a class body names a method: __name__, __qualname__
("Class.name", private names mangled) and __module__ agree with its class."""
from core_helpers import run_json

# Every module that defines classes with methods; the route modules last
# (loading them opens the database, in the fresh interpreter's own folder).
MODULES = [
    "vonta_shared._utilities",
    "vonta_shared._db",
    "vonta_shared.orm",
    "vonta_shared._ui._ui",
    "vonta_shared._ui._logo",
    "vonta_shared._app._app",
    "vonta_shared._app._auth_static_files",
    "vonta_shared.types._vonta_type",
    "vonta_shared.types._log_entry",
    "vonta_shared.types._log",
    "vonta_shared.types._blob",
    "vonta_shared.types._perf_report",
    "vonta_shared._api._data",
]

PROBE = """
import importlib, inspect, json, sys

def bridge_function(value):
    for unwrap in ("__func__", "fget", "__wrapped__"):
        value = getattr(value, unwrap, value)
    return value if repr(type(value)) == "<class 'native.function'>" else None

found, wrong = 0, []
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    for cls in vars(module).values():
        if not inspect.isclass(cls) or cls.__module__ != name:
            continue
        private = "_" + cls.__name__.lstrip("_") + "__"
        for key, value in vars(cls).items():
            fn = bridge_function(value)
            if fn is None:
                continue
            found += 1
            expected = key[len(private) - 2:] if key.startswith(private) else key
            seen = (fn.__name__, fn.__qualname__, fn.__module__)
            if seen != (expected, cls.__qualname__ + "." + expected, cls.__module__):
                wrong.append([key, *seen])
print(json.dumps({"found": found, "wrong": wrong}))
"""


def test_every_method_is_named_as_its_attribute(workdir):
    result = run_json(PROBE, workdir, args=MODULES)
    assert result["wrong"] == []
    # Each of the classes above contributes: the walk really saw them.
    assert result["found"] > 60
