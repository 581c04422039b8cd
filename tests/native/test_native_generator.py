"""Bridge generators against Python generators: iteration, send, throw, close, clean-up."""
import asyncio
import collections.abc
import contextlib
import gc
import inspect
import re
import weakref

import pytest
from native_support import drive


@pytest.mark.parametrize("name, generator, coroutine", [
    ("greet", False, False),
    ("count_up", True, False),
    ("nap", False, True),
])
def test_inspect_tells_function_kinds_apart(testmod, name, generator, coroutine):
    fn = getattr(testmod, name)
    assert (inspect.isgeneratorfunction(fn), inspect.iscoroutinefunction(fn)) == (generator, coroutine)

    class Holder:
        method = fn

    assert inspect.isgeneratorfunction(Holder().method) == generator
    assert asyncio.iscoroutinefunction(Holder().method) == coroutine


def test_generator_iterates_like_a_python_generator(testmod):
    gen = testmod.count_up(3)
    assert isinstance(gen, collections.abc.Generator)
    assert iter(gen) is gen
    assert (gen.__name__, gen.__qualname__) == ("count_up", "count_up")
    assert re.fullmatch(r"<generator object count_up at 0x[0-9a-f]+>", repr(gen))
    assert list(gen) == [0, 1, 2]
    assert list(gen) == []


def test_send_and_a_caught_throw_resume_the_body(testmod):
    events = []
    gen = testmod.echo(events)
    assert next(gen) == "ready"
    assert gen.send("a") == "a"
    assert gen.throw(ValueError("ignored")) == "recovered"
    assert gen.send(5) == 5
    assert events == ["caught ValueError"]


@pytest.mark.parametrize("form", ["instance", "type and value", "type, value and traceback"])
def test_throw_reraises_the_very_exception_after_clean_up(testmod, form):
    events = []
    gen = testmod.echo(events)
    next(gen)
    gen.send(1)
    error = KeyError("gone")
    try:
        raise error
    except KeyError as exc:
        traceback = exc.__traceback__
    args = {"instance": (error,), "type and value": (KeyError, error),
            "type, value and traceback": (KeyError, error, traceback)}[form]
    with pytest.raises(KeyError) as caught:
        gen.throw(*args)
    assert caught.value is error
    assert events == ["caught KeyError", "finally"]
    with pytest.raises(StopIteration):
        next(gen)


def python_echo():
    got = yield "ready"
    while True:
        got = yield got


def python_stubborn():
    try:
        yield 1
    except GeneratorExit:
        pass
    yield 2


def python_leaks_stop_iteration():
    yield 1
    raise StopIteration("leaked")


PROTOCOL_CASES = [
    ("echo", [lambda g: g.send(1)]),
    ("echo", [lambda g: g.throw(ValueError("early")), next]),
    ("echo", [lambda g: g.close(), next]),
    ("echo", [next, lambda g: g.close(), next, lambda g: g.close()]),
    ("echo", [next, lambda g: g.throw(ValueError, ValueError("x"), 5)]),
    ("echo", [next, lambda g: g.throw(KeyError("k"), "value")]),
    ("echo", [next, lambda g: g.throw(3)]),
    ("stubborn", [next, lambda g: g.close()]),
    ("leaks_stop_iteration", [next, next, next]),
]


@pytest.mark.parametrize("name, steps", PROTOCOL_CASES)
def test_protocol_edges_behave_as_in_python(testmod, name, steps):
    native = getattr(testmod, name)
    reference = globals()["python_" + name]
    make_native = (lambda: native([])) if name == "echo" else native
    assert drive(make_native, steps) == drive(reference, steps)


def test_dropping_a_suspended_generator_closes_it(testmod):
    events = []
    gen = testmod.echo(events)
    next(gen)
    gen.send(1)
    del gen
    assert events == ["caught GeneratorExit", "finally"]


def test_python_yield_from_delegates_to_a_native_generator(testmod):
    events = []

    def outer():
        result = yield from testmod.echo(events)
        return result

    gen = outer()
    assert (next(gen), gen.send(2), gen.throw(ValueError())) == ("ready", 2, "recovered")
    gen.close()
    assert events == ["caught ValueError", "caught GeneratorExit", "finally"]


def test_native_generator_works_with_contextmanager(testmod):
    events = []
    managed = contextlib.contextmanager(testmod.make_session_dependency(events))
    with managed() as session:
        assert session == {"id": 1}
    assert events == ["open", "close"]

    error = LookupError("inside")
    with pytest.raises(LookupError) as caught:
        with managed():
            raise error
    assert caught.value is error
    assert events[2:] == ["open", "error LookupError", "close"]


class Token:
    pass


def test_a_body_holds_its_args_by_reference_across_yields(testmod):
    first, second = Token(), Token()
    alive = weakref.ref(first), weakref.ref(second)
    gen = testmod.yield_own_args(first, second=second)
    del first, second
    gc.collect()
    assert next(gen) is alive[0]()
    gc.collect()
    assert next(gen) is alive[1]()
    assert next(gen) == (alive[0](), alive[1]())
    assert list(gen) == []


def test_a_cleared_generator_closes_its_body_and_stays_finished(testmod):
    events = []
    gen = testmod.echo(events)
    next(gen)
    gen.send(1)
    testmod.clear_now(gen)
    assert events == ["caught GeneratorExit", "finally"]
    with pytest.raises(StopIteration):
        next(gen)
    assert re.fullmatch(r"<generator object \S+ at 0x[0-9a-f]+>", repr(gen))
