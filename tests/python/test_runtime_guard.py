"""Each Zor object's runtime (refused nested blocking, concurrent blocking
calls, release of its threads) and the release of objects."""

import gc
import os
import threading

import pytest

from zor import _zor

from conftest import DEADLINE_S, settle, wait_until


def runtime_threads():
    """Thread ids of the workers of Zor objects' runtimes, by thread name."""
    found = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "zor-py-rt":
                    found.add(tid)
        except OSError:
            pass  # the thread ended meanwhile
    return found


def test_blocking_from_a_runtime_thread_is_refused():
    # The hook's runtime threads are known only to its own copy of the module.
    import _zor_testing as zt

    with pytest.raises(zt.PanicException, match="Cannot start a runtime from within a runtime"):
        zt.run_on_runtime_thread(lambda: zt.Zor(num_shards=1))
    bus = zt.Zor(num_shards=1)
    try:
        with pytest.raises(zt.PanicException):
            zt.run_on_runtime_thread(lambda: bus.flush())
        # Nothing changed: the object still works from an ordinary thread.
        assert bus.flush() is None
        assert repr(bus) == "Zor(active)"
    finally:
        bus.shutdown()


def test_dropping_the_last_reference_stops_the_runtime():
    before = runtime_threads()
    bus = _zor.Zor(num_shards=1)
    bus.ingest_raw("{}")
    ours = runtime_threads() - before
    assert ours
    del bus  # released with the interpreter lock held: the threads wind down in the background
    gc.collect()
    wait_until(lambda: not (runtime_threads() & ours), what="the runtime's threads to end")


def test_failed_construction_releases_its_runtime():
    # Threads of runtimes released earlier may still be ending, so the count
    # only has to come back to at most what it was.
    baseline = len(runtime_threads())
    for _ in range(3):
        with pytest.raises(ValueError):
            _zor.Zor(num_shards=0)
    wait_until(lambda: len(runtime_threads()) <= baseline, what="the runtimes of failed constructions to end")


def test_two_threads_block_on_one_object():
    bus = _zor.Zor(num_shards=2)
    errors = []

    def work():
        try:
            for _ in range(20):
                bus.ingest_raw("{}")
                bus.flush()
                bus.poll(10)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE_S)
    try:
        assert not any(t.is_alive() for t in threads)
        assert errors == []
        assert bus.stats().events_ingested == 40
    finally:
        bus.shutdown()


def test_release_during_an_exception_keeps_it(monkeypatch, redis_bus):
    # A list that fails while it is being built is released with the
    # exception pending: objects of every class go in that state, the
    # exception arrives unchanged and nothing is reported as unraisable.
    bus, _ = redis_bus
    bus.ingest_raw('{"a": 1}')
    settle(bus, 1)
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    made = []

    def noted(obj):
        made.append(type(obj).__name__)
        return obj

    def fail():
        raise ValueError("sentinel")

    makers = [lambda: _zor.Zor(num_shards=1), lambda: bus.ingest({"b": 2}), bus.stats, _zor.generate_zor_keypair,
              lambda: bus.poll(10), lambda: iter(bus.poll(10)), lambda: bus.poll(10).events[0], fail]
    before = runtime_threads()
    with pytest.raises(ValueError) as e:
        list(noted(m()) for m in makers)
    assert e.value.args == ("sentinel",)
    assert made == ["Zor", "IngestResult", "Stats", "ZorKeypair", "PollResponse", "EventIterator", "StoredEvent"]
    assert reports == []
    # The Zor went with the list: its runtime winds down.
    wait_until(lambda: not (runtime_threads() - before), what="the released bus's runtime threads to end")
