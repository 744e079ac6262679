"""The async bridge: native tasks awaited from asyncio, cancellation, the
handler dispatcher loop and the coroutine resolver for callbacks."""

import asyncio
import threading
import time

import pytest

import _zor_testing as _zor

from conftest import DEADLINE_S, wait_until

T = _zor  # the hooks sit beside the classes of their own copy


async def until(condition, what):
    end = time.monotonic() + DEADLINE_S
    while not condition():
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what}")
        await asyncio.sleep(0.005)


def test_awaitable_resolves_on_the_calling_loop():
    async def main():
        values = await asyncio.gather(*(T.sleep(i % 3, i) for i in range(20)))
        assert values == list(range(20))
        assert await T.sleep(0) is None

    asyncio.run(main())


def test_awaitables_from_two_threads():
    results = {}

    def worker(name):
        results[name] = asyncio.run(_sleep_value(name))

    threads = [threading.Thread(target=worker, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE_S)
    assert results == {"a": "a", "b": "b"}


async def _sleep_value(v):
    return await T.sleep(2, v)


def test_cancelling_the_future_aborts_the_native_task():
    before = T.counters()

    async def main():
        fut = T.sleep(600_000)
        await until(lambda: T.counters()["started"] > before["started"], "the task to start")
        assert fut.cancel() is True
        with pytest.raises(asyncio.CancelledError):
            await fut
        assert fut.cancelled()
        # The cancellation is seen only once the native task has gone.
        assert T.counters()["dropped"] == before["dropped"] + 1

    asyncio.run(main())
    assert T.counters()["completed"] == before["completed"]


def test_a_timeout_ends_only_after_the_native_task_is_gone():
    # wait_for cancels the awaitable on its deadline and returns once the
    # cancellation is complete: by then the native task has let go.
    async def main():
        for _ in range(10):
            before = T.counters()["dropped"]
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(T.sleep(600_000), 0.001)
            assert T.counters()["dropped"] == before + 1

    asyncio.run(main())


def test_failures_and_faults():
    async def main():
        with pytest.raises(ValueError, match="^probe failure$"):
            await T.fail(False)
        with pytest.raises(_zor.PanicException, match="probe fault"):
            await T.fail(True)

    asyncio.run(main())


def test_made_without_a_running_loop_it_runs_on_the_loop_that_awaits_it():
    assert asyncio.run(T.sleep(1, "made outside")) == "made outside"
    # Each one runs on whichever loop awaits it, and only once.
    pending = [T.sleep(0, i) for i in range(3)]

    async def gathered():
        return await asyncio.gather(*pending)

    assert asyncio.run(gathered()) == [0, 1, 2]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(pending[0])


def test_handler_result_runs_on_the_dispatcher_loop():
    seen = {}

    async def handler():
        seen["thread"] = threading.current_thread().name
        await asyncio.sleep(0)
        return 42

    async def main():
        return await T.dispatch(handler())

    assert asyncio.run(main()) == 42
    assert seen["thread"] == "zor-py-async-dispatcher"


def test_handler_exception_is_the_same_object():
    err = ValueError("boom")

    async def handler():
        raise err

    async def main():
        with pytest.raises(ValueError) as e:
            await T.dispatch(handler())
        assert e.value is err

    asyncio.run(main())


def test_handler_cancelled_on_the_dispatcher_loop():
    async def handler():
        asyncio.current_task().cancel()
        await asyncio.sleep(1)

    async def main():
        with pytest.raises(RuntimeError, match="^async handler coroutine was cancelled$"):
            await T.dispatch(handler())

    asyncio.run(main())


def test_giving_up_leaves_the_handler_running():
    release = threading.Event()
    finished = threading.Event()

    async def handler():
        while not release.is_set():
            await asyncio.sleep(0.005)
        finished.set()
        return "late"

    async def main():
        with pytest.raises(RuntimeError, match="handler wait timed out"):
            await T.dispatch(handler(), timeout_ms=20)

    asyncio.run(main())
    release.set()
    assert finished.wait(DEADLINE_S)


def test_handler_that_is_not_a_coroutine():
    async def main():
        with pytest.raises(TypeError):
            T.dispatch(42)

    asyncio.run(main())


def test_concurrent_dispatches_from_two_threads():
    results = []

    async def handler(i):
        return i

    async def main(i):
        return await T.dispatch(handler(i))

    threads = [threading.Thread(target=lambda i=i: results.append(asyncio.run(main(i)))) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE_S)
    assert sorted(results) == [0, 1]


def test_resolve_maybe_coroutine():
    value = object()
    assert T.resolve(value, "store") is value

    async def ok():
        return threading.current_thread().name

    thread_name = T.resolve(ok(), "fetch")
    assert thread_name != threading.current_thread().name
    assert T.resolve(ok(), "fetch") == thread_name  # the loop is reused

    async def boom():
        raise ValueError("boom")

    with pytest.raises(_zor.BlobError) as e:
        T.resolve(boom(), "fetch")
    assert str(e.value) == "blob backend error: fetch: ValueError: boom"
