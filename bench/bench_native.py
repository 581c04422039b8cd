"""Bridge objects against the same Python objects: calls, method calls, generators, coroutines.

Run: PYTHONPATH=build/dev/stage:build/dev python bench/bench_native.py
Both sides run in this one process, interleaved, on the same arguments; the
printed figure is the median over the repetitions of native time / Python time.
"""
import statistics
import time

import native_testmod as t

REPEAT = 15


def python_identity(x):
    return x


# Both sides are called through a global name, so that neither pays for an
# attribute lookup the other does not make.
identity = t.identity
identity_pybind11 = t.identity_pybind11


class Native:
    method = t.method_identity


class Python:
    def method(self, x):
        return x


def python_count_up(n):
    for i in range(n):
        yield i


async def python_immediate(value):
    return value


async def awaiting(make):
    return await make(1)


def run_coroutine(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value


def timed(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def compare(label, native, python, number):
    ratios, native_times, python_times = [], [], []
    for _ in range(REPEAT):
        n, p = timed(native, number), timed(python, number)
        ratios.append(n / p)
        native_times.append(n)
        python_times.append(p)
    print(f"{label:<36} native {statistics.median(native_times) * 1e9:8.0f} ns   "
          f"python {statistics.median(python_times) * 1e9:8.0f} ns   "
          f"native/python {statistics.median(ratios):5.2f}x (median of {REPEAT})")


if __name__ == "__main__":
    native_obj, python_obj = Native(), Python()
    compare("f(1)", lambda: identity(1), lambda: python_identity(1), 20000)
    compare("f(x=1)", lambda: identity(x=1), lambda: python_identity(x=1), 20000)
    compare("f(1), bridge vs pybind11 function", lambda: identity(1), lambda: identity_pybind11(1), 20000)
    compare("obj.method(1)", lambda: native_obj.method(1), lambda: python_obj.method(1), 20000)
    native_steps, python_steps = t.count_up(10**12), python_count_up(10**12)
    compare("next(gen), one generator step", lambda: next(native_steps), lambda: next(python_steps), 20000)
    compare("list(generator of 100)", lambda: list(t.count_up(100)), lambda: list(python_count_up(100)), 500)
    compare("coro.send(None) to completion", lambda: run_coroutine(t.immediate(1)),
            lambda: run_coroutine(python_immediate(1)), 5000)
    # What an event loop and `await` do: the send slot, no StopIteration.
    compare("await of a coroutine", lambda: run_coroutine(awaiting(t.immediate)),
            lambda: run_coroutine(awaiting(python_immediate)), 5000)
