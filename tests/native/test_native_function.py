"""What Python and the libraries that introspect functions see of bridge functions: binding,
metadata, errors, methods."""
import copy
import functools
import inspect
import pickle
import re
import typing

import pytest


# ---------------------------------------------------------------- argument binding

def simple(a, b):
    pass


def with_defaults(a, b=2, c=3):
    pass


def positional_only(a, b=2, /, c=3):
    pass


def starred(a, *args, k, m=5, **kw):
    pass


def keyword_only(*, k, m=1):
    pass


def one(a):
    pass


BINDING_CASES = [
    (simple, (1, 2), {}),
    (simple, (), {"b": 2, "a": 1}),
    (simple, (1,), {}),
    (simple, (), {}),
    (simple, (1, 2, 3), {}),
    (simple, (1,), {"a": 1}),
    (simple, (1, 2), {"z": 0}),
    (with_defaults, (1,), {}),
    (with_defaults, (1,), {"c": 9}),
    (with_defaults, (1, 2, 3, 4), {}),
    (with_defaults, (), {"b": 1}),
    (positional_only, (1,), {"c": 4}),
    (positional_only, (1,), {"b": 4}),
    (positional_only, (), {"a": 1, "b": 2}),
    (starred, (1, 2, 3), {"k": 4, "z": 5}),
    (starred, (1,), {}),
    (starred, (), {"a": 1, "k": 2, "args": 3}),
    (keyword_only, (), {"k": 1}),
    (keyword_only, (1,), {}),
    (keyword_only, (1, 2), {"k": 1}),
    (keyword_only, (), {}),
    (one, (1, 2), {}),
    (one, (), {}),
]


def outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as exc:
        return "TypeError", str(exc)


@pytest.mark.parametrize("reference, args, kwargs", BINDING_CASES)
def test_calls_bind_like_python_functions(testmod, reference, args, kwargs):
    native = testmod.mirror(reference)
    expected = outcome(lambda *a, **k: inspect.signature(reference).bind(*a, **k).arguments, args, kwargs)
    got = outcome(native, args, kwargs)
    if expected[0] == "ok":
        full = inspect.signature(reference).bind(*args, **kwargs)
        full.apply_defaults()
        assert got == ("ok", dict(full.arguments))
    else:
        # The texts are CPython's own, as a Python function would raise them.
        try:
            reference(*args, **kwargs)
        except TypeError as exc:
            assert got == ("TypeError", str(exc))
        else:
            pytest.fail("the reference accepted the call")


def unchecked_signature(*parameters):
    # What the bridge is asked to build; inspect would refuse these itself.
    P = inspect.Parameter
    made = [P(name, getattr(P, kind), default=default) for name, kind, default in parameters]

    def reference():
        pass

    reference.__signature__ = inspect.Signature(made, __validate_parameters__=False)
    return reference


@pytest.mark.parametrize("parameters, message", [
    ([("a", "POSITIONAL_OR_KEYWORD", 1), ("b", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty)],
     "non-default argument follows default argument"),
    ([("a", "KEYWORD_ONLY", 1), ("b", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty)], "wrong parameter order"),
    ([("not valid", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty)], "is not a valid parameter name"),
])
def test_a_bad_parameter_list_fails_when_the_function_is_made(testmod, parameters, message):
    with pytest.raises(ValueError, match=message):
        testmod.mirror(unchecked_signature(*parameters))


def test_bound_method_reports_errors_with_self_counted(testmod):
    class Sample:
        describe = testmod.describe

    with pytest.raises(TypeError, match=re.escape("Sample.describe() takes from 1 to 2 positional arguments but 3 were given")):
        Sample().describe("a", "b")


# ---------------------------------------------------------------- what introspection sees

def test_function_carries_python_function_metadata(testmod):
    greet = testmod.greet
    assert (greet.__name__, greet.__qualname__, greet.__module__, greet.__doc__) == (
        "greet", "greet", "native_testmod", "Says hello.")
    assert str(inspect.signature(greet)) == "(name: str, punctuation: str = '!') -> str"
    assert greet.__annotations__ == {"name": str, "punctuation": str, "return": str}
    assert greet.__annotations__ is greet.__annotations__
    assert (greet.__defaults__, greet.__kwdefaults__) == (("!",), None)
    assert not hasattr(greet, "__wrapped__")
    assert re.fullmatch(r"<function greet at 0x[0-9a-f]+>", repr(greet))
    assert greet("Ada") == "Hello, Ada!"
    assert greet(punctuation="?", name="Ada") == "Hello, Ada?"


def test_code_object_describes_the_parameters(testmod):
    native = testmod.mirror(starred)
    code = native.__code__
    assert code.co_varnames == starred.__code__.co_varnames
    assert (code.co_argcount, code.co_kwonlyargcount, code.co_posonlyargcount) == (1, 2, 0)
    flags = inspect.CO_VARARGS | inspect.CO_VARKEYWORDS | inspect.CO_GENERATOR | inspect.CO_COROUTINE
    assert code.co_flags & flags == starred.__code__.co_flags & flags
    assert inspect.getfullargspec(native) == inspect.getfullargspec(starred)
    assert native.__kwdefaults__ == {"m": 5}


def test_attributes_are_settable_like_a_python_function(testmod):
    native = testmod.mirror(one)
    native.__doc__ = "changed"
    native.__qualname__ = "Outer.one"
    native.tag = {"route": "/x"}
    assert (native.__doc__, native.__qualname__, native.__dict__) == ("changed", "Outer.one", {"tag": {"route": "/x"}})
    for name, value in [("__name__", 3), ("__qualname__", None), ("__annotations__", [])]:
        with pytest.raises(TypeError, match=f"{name} must be set to a"):
            setattr(native, name, value)
    with pytest.raises(AttributeError):
        native.__code__ = one.__code__
    del native.__doc__, native.__annotations__
    assert (native.__doc__, native.__annotations__) == (None, {})


def test_without_its_signature_inspect_reads_the_code_object(testmod):
    native = testmod.mirror(starred)
    del native.__signature__
    assert inspect.signature(native) == inspect.signature(starred)


def test_functools_wraps_copies_what_python_copies(testmod):
    @functools.wraps(testmod.greet)
    def wrapper(*args, **kwargs):
        return testmod.greet(*args, **kwargs).upper()

    assert (wrapper.__name__, wrapper.__doc__, wrapper.__wrapped__) == ("greet", "Says hello.", testmod.greet)
    assert inspect.signature(wrapper) == inspect.signature(testmod.greet)
    assert wrapper("Ada") == "HELLO, ADA!"


def test_string_annotations_resolve_in_the_defining_module(testmod):
    assert typing.get_type_hints(testmod.twice) == {"n": int, "return": int}
    assert testmod.twice(21) == 42


def dill_round_trip(obj):
    import dill

    return dill.loads(dill.dumps(obj))


@pytest.mark.parametrize("copy_of", [lambda f: pickle.loads(pickle.dumps(f)), dill_round_trip, copy.deepcopy])
def test_function_is_hashable_and_copies_by_reference(testmod, copy_of):
    assert {testmod.greet: 1}[testmod.greet] == 1
    assert testmod.greet != testmod.mirror(one)
    assert copy_of(testmod.greet) is testmod.greet


# ---------------------------------------------------------------- errors

def test_python_exceptions_pass_through_unchanged(testmod):
    error = KeyError("mine")
    with pytest.raises(KeyError) as caught:
        testmod.raise_this(error)
    assert caught.value is error

    def callback(x):
        raise error

    with pytest.raises(KeyError) as caught:
        testmod.call(callback, 1)
    assert caught.value is error


def test_cpp_errors_become_python_errors(testmod):
    with pytest.raises(RuntimeError, match="^broken$"):
        testmod.fail_in_cpp("broken")
    assert testmod.nothing() is None


def test_a_cleared_function_raises_instead_of_crashing(testmod):
    # The cycle collector clears functions in garbage cycles; a finaliser or
    # weakref callback can still reach one afterwards.
    native = testmod.mirror(one)
    testmod.clear_now(native)
    for touch in (lambda: native(1), lambda: native.__globals__, lambda: native.__name__, lambda: pickle.dumps(native)):
        with pytest.raises(ValueError, match="^the function was cleared$"):
            touch()
    with pytest.raises(ValueError, match="^the function was cleared$"):
        native.__doc__ = "changed"
    assert re.fullmatch(r"<function at 0x[0-9a-f]+>", repr(native))
    assert native.__get__(1) is not None and hash(native) == hash(native)


def test_each_binary_has_its_own_function_type(testmod):
    from vonta_shared._utilities import Utilities

    package_function = Utilities.get_new_id
    assert type(package_function) is not type(testmod.greet)
    assert type(package_function).__name__ == type(testmod.greet).__name__ == "function"
    assert str(inspect.signature(package_function)) == "() -> str"
    assert not testmod.is_function(package_function)


# ---------------------------------------------------------------- methods

def test_binds_as_a_method_on_instances_only(testmod):
    class Sample:
        describe = testmod.describe
        static = testmod.static_sample
        of_class = testmod.class_sample
        value = testmod.property_sample

        def __repr__(self):
            return "S"

    s = Sample()
    assert Sample.describe is testmod.describe
    assert s.describe("!") == "S!" and Sample.describe(s) == "S"
    assert s.describe.__self__ is s and s.describe.__func__ is testmod.describe
    assert str(inspect.signature(s.describe)) == "(suffix: str = '') -> str"
    assert (Sample.static(4), s.static(5), Sample.of_class(), s.of_class()) == (4, 5, "Sample", "Sample")
    s.value = 7
    assert s.value == 7
    assert testmod.is_function(testmod.describe) and not testmod.is_function(one)
