"""What Python and the libraries that introspect functions see of the bridge's objects."""
import _thread
import asyncio
import collections.abc
import contextlib
import copy
import functools
import gc
import inspect
import pickle
import re
import socket
import threading
import time
import typing
import weakref

import pytest
from fastapi import Depends, FastAPI, HTTPException
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient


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


def test_a_failing_clean_up_is_reported_not_fatal(testmod, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", reported.append)
    error = OSError("disk gone")

    def clean_up():
        raise error

    assert testmod.clean_up_with(clean_up) == "done"
    assert [r.exc_value for r in reported] == [error]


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


# ---------------------------------------------------------------- classes

def test_lagom_builds_a_class_whose_init_is_native(testmod):
    import lagom

    container = lagom.Container()
    car = container[testmod.Car]
    assert isinstance(car, testmod.Car) and isinstance(car.engine, testmod.Engine)
    assert typing.get_type_hints(testmod.Car.__init__) == {"engine": testmod.Engine, "return": type(None)}
    assert str(inspect.signature(testmod.Car)) == "(engine: native_testmod.Engine) -> None"
    assert testmod.Engine.__doc__ == "Makes cars go."


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), ("dill", "dill")])
def test_native_built_classes_pickle_by_reference(testmod, dumps, loads):
    if dumps == "dill":
        import dill

        dumps, loads = dill.dumps, dill.loads
    point = testmod.Point(3, y=4)
    assert (testmod.Point.__module__, testmod.Point.__qualname__, testmod.Point.dimensions) == (
        "native_testmod", "Point", 2)
    assert loads(dumps(point)) == point
    assert loads(dumps(testmod.Point)) is testmod.Point
    assert testmod.Point.Inner.__qualname__ == "Point.Inner"
    assert loads(dumps(testmod.Point.Inner())) == testmod.Point.Inner()


def test_attrs_sees_fields_in_declaration_order(testmod):
    import attr

    pair_class = testmod.make_attrs_class()
    assert [f.name for f in attr.fields(pair_class)] == ["zeta", "alpha"]
    pair = pair_class(10)
    assert (pair.zeta, pair.alpha, pair.total()) == (10, 1, 11)
    assert repr(pair) == "Pair(zeta=10, alpha=1)"


def test_pydantic_model_keeps_methods_out_of_its_fields(testmod):
    import pydantic

    box_class = testmod.make_pydantic_model()
    assert list(box_class.__fields__) == ["name", "size"]
    assert box_class(name="b").label() == "b:3"
    assert box_class.__doc__ == "A box." and box_class.__module__ == "native_testmod"
    with pytest.raises(pydantic.ValidationError):
        box_class(name="b", size="large")


def test_metaclass_keywords_reach_the_metaclass(testmod, tmp_path):
    import sqlmodel

    hero_class = testmod.make_table("NativeHero")
    engine = sqlmodel.create_engine(f"sqlite:///{tmp_path / 'heroes.db'}")
    try:
        sqlmodel.SQLModel.metadata.create_all(engine, tables=[hero_class.__table__])
        with sqlmodel.Session(engine) as session:
            session.add(hero_class(name="Ada"))
            session.commit()
        with sqlmodel.Session(engine) as session:
            assert [(h.id, h.name) for h in session.exec(sqlmodel.select(hero_class))] == [(1, "Ada")]
    finally:
        engine.dispose()


# ---------------------------------------------------------------- generators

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


def drive(make, steps):
    gen = make()
    out = []
    for step in steps:
        try:
            out.append(("value", step(gen)))
        except Exception as exc:  # noqa: BLE001 - what each side raises is the point
            out.append((type(exc).__name__, str(exc), type(exc.__cause__).__name__))
    return out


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


# ---------------------------------------------------------------- coroutines

def test_asyncio_runs_a_native_coroutine(testmod):
    events = []
    coro = testmod.nap(0.01, events)
    assert isinstance(coro, collections.abc.Coroutine)
    assert (coro.__name__, coro.__qualname__) == ("nap", "nap")
    assert re.fullmatch(r"<coroutine object nap at 0x[0-9a-f]+>", repr(coro))
    assert asyncio.run(coro) == "rested"
    assert events == ["woke", "finally"]


@pytest.mark.parametrize("step", [lambda c: c.send(None), next])
@pytest.mark.parametrize("value, args", [((3, 4), ((3, 4),)), (None, ()), ("x", ("x",))])
def test_results_come_back_whole(testmod, step, value, args):
    coro = testmod.immediate(value)
    with pytest.raises(StopIteration) as stop:
        step(coro)
    assert (stop.value.value, stop.value.args) == (value, args)


def test_awaited_tuple_results_come_back_whole(testmod):
    async def main():
        return await testmod.pair(), await testmod.await_this(testmod.pair())

    assert asyncio.run(main()) == ((1, 2), (1, 2))


def test_cancellation_reaches_the_awaited_coroutine(testmod):
    events = []

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            events.append("inner cancelled")
            raise

    async def main():
        task = asyncio.create_task(testmod.await_this(inner()))
        napping = asyncio.create_task(testmod.nap(10, events))
        await asyncio.sleep(0.01)
        task.cancel()
        napping.cancel()
        for t in (task, napping):
            with pytest.raises(asyncio.CancelledError):
                await t
        return task.cancelled(), napping.cancelled()

    assert asyncio.run(main()) == (True, True)
    assert events == ["inner cancelled", "caught CancelledError", "finally"]


class CustomAwaitable:
    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return "custom"


async def python_value():
    await asyncio.sleep(0)
    return "python"


def future_set_soon():
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_later(0.005, future.set_result, "future")
    return future


@pytest.mark.parametrize("make, expected", [
    (python_value, "python"),
    (lambda: asyncio.sleep(0, "slept"), "slept"),
    (future_set_soon, "future"),
    (CustomAwaitable, "custom"),
    ("native", (1, 2)),
])
def test_native_coroutine_awaits_any_python_awaitable(testmod, make, expected):
    if make == "native":
        make = testmod.pair

    async def main():
        return await testmod.await_this(make()), await testmod.await_both(make(), make())

    assert asyncio.run(main()) == (expected, (expected, expected))


def test_errors_of_the_awaited_object_are_raised_at_the_await(testmod):
    async def failing():
        await asyncio.sleep(0)
        raise LookupError("missing")

    async def main():
        return await testmod.recover(failing()), await testmod.recover(5)

    assert asyncio.run(main()) == ("recovered from LookupError", "recovered from TypeError")
    with pytest.raises(TypeError, match=re.escape("object int can't be used in 'await' expression")):
        asyncio.run(testmod.await_this(5))


async def python_await_this(awaitable):
    return await awaitable


def sleeping_forever():
    return asyncio.sleep(10)


COROUTINE_CASES = [
    [lambda c: c.send(1)],
    [lambda c: c.throw(KeyError("early")), lambda c: c.send(None)],
    [lambda c: c.close(), lambda c: c.send(None)],
    [lambda c: c.send(None), lambda c: c.close(), lambda c: c.send(None), lambda c: c.close()],
    [lambda c: c.send(None), lambda c: c.throw(KeyError("thrown"))],
]


@pytest.mark.filterwarnings("ignore:coroutine '.*' was never awaited")
@pytest.mark.parametrize("steps", COROUTINE_CASES)
def test_coroutine_protocol_edges_behave_as_in_python(testmod, steps):
    # Both sides await a sleep that never ends: its first yield is a future.
    def shape(results):
        return [r if r[0] != "value" else ("value", type(r[1]).__name__) for r in results]

    assert shape(drive(lambda: testmod.await_this(sleeping_forever()), steps)) == shape(
        drive(lambda: python_await_this(sleeping_forever()), steps))


def test_finished_coroutine_cannot_be_reused(testmod):
    coro = testmod.immediate(1)
    with pytest.raises(StopIteration):
        coro.send(None)
    for step in (lambda: coro.send(None), lambda: coro.throw(ValueError())):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            step()


def test_dropped_coroutines_warn_or_close_like_python(testmod):
    with pytest.warns(RuntimeWarning, match="coroutine 'immediate' was never awaited"):
        testmod.immediate(1)
    events = []

    async def main():
        coro = testmod.nap(10, events)
        future = coro.send(None)  # suspended on the sleep's future
        assert isinstance(future, asyncio.Future)
        del coro

    asyncio.run(main())
    assert events == ["caught GeneratorExit", "finally"]


def test_the_cycle_collector_sees_through_suspended_objects(testmod):
    # task -> coroutine -> awaited future -> its wake-up callback -> task:
    # nothing else holds them once the task is forgotten.
    loop = asyncio.new_event_loop()
    messages = []
    loop.set_exception_handler(lambda loop, context: messages.append(context["message"]))
    try:
        coro = testmod.wait_forever()
        collected = weakref.ref(coro)
        task = loop.create_task(coro)
        loop.run_until_complete(asyncio.sleep(0.01))
        assert coro.cr_await is not None
        events = []
        gen = testmod.echo(events)
        next(gen)
        del coro, task
        gc.collect()
        assert collected() is None
        assert messages == ["Task was destroyed but it is pending!"]
        # Live objects come through a collection untouched.
        assert (gen.send(4), events) == (4, [])
    finally:
        loop.close()


# ---------------------------------------------------------------- FastAPI

@contextlib.contextmanager
def serving(app):
    # Entered after the routes and handlers are in place: the app builds its
    # middleware stack on the first request.
    with TestClient(app) as client:
        yield client


def test_fastapi_serves_a_native_sync_handler(testmod):
    app = FastAPI()
    app.get("/items/{item_id}")(testmod.read_item)
    with serving(app) as client:
        check_items_route(client)


def check_items_route(client):
    assert client.get("/items/5", params={"q": "x"}).json() == {"item_id": 5, "q": "x"}
    assert client.get("/items/6").json() == {"item_id": 6, "q": None}
    assert client.get("/items/six").status_code == 422
    operation = client.get("/openapi.json").json()["paths"]["/items/{item_id}"]["get"]
    assert operation["operationId"] == "read_item_items__item_id__get"
    assert [p["name"] for p in operation["parameters"]] == ["item_id", "q"]


def test_native_async_middleware_and_handler(testmod):
    app = FastAPI()
    app.middleware("http")(testmod.mark_response)
    app.get("/items/{item_id}")(testmod.read_item)
    app.get("/async/{item_id}")(testmod.async_read_item)
    with serving(app) as client:
        response = client.get("/async/3")
        assert (response.json(), response.headers["x-native"]) == ({"item_id": 3, "async": True}, "/async/3")
        response = client.get("/items/4")
        assert (response.json()["item_id"], response.headers["x-native"]) == (4, "/items/4")
        assert client.get("/async/x").status_code == 422


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_uvicorn_serves_through_native_overrides_and_handlers(testmod):
    import requests
    import uvicorn

    app = FastAPI()
    app.middleware("http")(testmod.mark_response)
    app.get("/async/{item_id}")(testmod.async_read_item)
    port = free_port()
    server = testmod.make_quiet_server_class()(
        uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run)
    thread.start()
    try:
        deadline = time.monotonic() + 20
        while not server.started and thread.is_alive() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert server.started and server.signal_handlers_skipped is True
        response = requests.get(f"http://127.0.0.1:{port}/async/7", timeout=10)
        assert (response.json(), response.headers["x-native"]) == ({"item_id": 7, "async": True}, "/async/7")
    finally:
        server.should_exit = True
        thread.join(20)
    assert not thread.is_alive()


def test_fastapi_yield_dependency_cleans_up_after_each_request(testmod):
    app = FastAPI()
    events = []
    get_session = testmod.make_session_dependency(events)

    @app.exception_handler(ValueError)
    async def value_error(request, exc):
        return JSONResponse(status_code=400, content={"message": exc.args[0]})

    @app.get("/ok")
    def ok(session: dict = Depends(get_session)):
        return session

    @app.get("/teapot")
    def teapot(session: dict = Depends(get_session)):
        raise HTTPException(status_code=418, detail="short and stout")

    @app.get("/bad")
    def bad(session: dict = Depends(get_session)):
        raise ValueError("bad value")

    with serving(app) as client:
        check_session_routes(client, events)


def check_session_routes(client, events):
    assert client.get("/ok").json() == {"id": 1}
    assert events == ["open", "close"]
    response = client.get("/teapot")
    assert (response.status_code, response.json()) == (418, {"detail": "short and stout"})
    assert events[2:] == ["open", "error HTTPException", "close"]
    response = client.get("/bad")
    assert (response.status_code, response.json()) == (400, {"message": "bad value"})
    assert events[5:] == ["open", "error ValueError", "close"]
    assert client.get("/ok").json() == {"id": 9}
    assert events[8:] == ["open", "close"]


# ---------------------------------------------------------------- waiting

def test_wait_until_releases_the_gil_and_can_give_up(testmod):
    flag = threading.Event()
    timer = threading.Timer(0.05, flag.set)
    timer.start()
    try:
        assert testmod.wait_for_flag(flag) is True
    finally:
        timer.join()
    assert testmod.wait_for_flag(threading.Event(), 3) is False


def test_wait_until_lets_ctrl_c_through(testmod):
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            testmod.wait_for_flag(threading.Event())
    finally:
        timer.join()
