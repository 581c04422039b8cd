"""Bridge coroutines against Python coroutines: awaiting, results, cancellation, clean-up."""
import asyncio
import collections.abc
import gc
import re
import weakref

import pytest
from native_support import drive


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


class Token:
    pass


def test_a_body_holds_its_args_by_reference_across_awaits(testmod):
    async def main():
        value = Token()
        alive = weakref.ref(value)
        coro = testmod.await_then_answer_own_args(asyncio.sleep(0), value=value)
        del value
        gc.collect()
        got = await coro
        return got, alive()

    (first, second), value = asyncio.run(main())
    assert first is value and second is value
