"""flush, shutdown and the context manager."""

import pytest

from zor import _zor

from conftest import RedisServer, settle

SHUT = "EventBus has been shut down"


def new_bus():
    return _zor.Zor(num_shards=2)


def test_flush_is_a_reusable_barrier():
    bus = new_bus()
    try:
        assert bus.flush() is None
        assert bus.flush() is None
        bus.ingest_raw("{}")
        assert bus.flush() is None
        assert bus.stats().events_ingested == 1
        assert len(bus.poll(1)) == 0  # the no-op adapter stores nothing
    finally:
        bus.shutdown()


def test_flush_fails_naming_the_events_the_adapter_lost_once():
    server = RedisServer()
    try:
        bus = _zor.Zor(num_shards=2, redis_url=server.url)
        try:
            for i in range(10):
                bus.ingest({"n": i})
            assert bus.flush() is None
            server.stop()
            for i in range(50):
                bus.ingest({"n": i})
            with pytest.raises(RuntimeError) as e:
                bus.flush()
            assert str(e.value) == ("flush: fatal error: 50 events lost since the last flush (dropped after "
                                    "failed delivery); last adapter error: transient error: Connection refused "
                                    "(os error 111)")
            stats = bus.stats()
            assert (stats.events_ingested, stats.events_dropped) == (60, 50)
            assert bus.flush() is None  # reported once: nothing lost since
        finally:
            bus.shutdown()
    finally:
        server.stop()


def test_shutdown_is_terminal_and_idempotent():
    bus = new_bus()
    bus.ingest_raw("{}")
    stats = bus.stats()
    assert bus.shutdown() is None
    assert bus.shutdown() is None
    assert repr(bus) == "Zor(shutdown)"
    for call in (lambda: bus.flush(), lambda: bus.poll(1), lambda: bus.stats(), lambda: bus.num_shards(),
                 lambda: bus.ingest_raw("{}"), lambda: bus.ingest({}), lambda: bus.ingest_raw_batch(["{}"]),
                 lambda: bus.poll(1, filter="null", ordering="bogus")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == SHUT
    # Argument conversion still comes first.
    with pytest.raises(TypeError):
        bus.poll("many")
    assert stats.events_ingested == 1
    assert repr(stats) == "Stats(events_ingested=1, events_dropped=0, batches_dispatched=" + \
        f"{stats.batches_dispatched})"


def test_context_manager():
    with new_bus() as bus:
        assert repr(bus) == "Zor(active)"
    assert repr(bus) == "Zor(shutdown)"

    with pytest.raises(ValueError, match="inside"):
        with new_bus() as bus:
            raise ValueError("inside")
    assert repr(bus) == "Zor(shutdown)"

    with new_bus() as bus:
        bus.shutdown()
    assert repr(bus) == "Zor(shutdown)"


@pytest.mark.parametrize("args", [(), (None, None, None)])
def test_exit_returns_false(args):
    bus = new_bus()
    assert bus.__exit__(*args) is False
    assert repr(bus) == "Zor(shutdown)"


def test_exit_with_a_bad_type_leaves_the_bus_active():
    bus = new_bus()
    try:
        with pytest.raises(TypeError) as e:
            bus.__exit__(1)
        assert e.value.__notes__ == ["while processing '_exc_type'"]
        assert repr(bus) == "Zor(active)"
        assert bus.__exit__(KeyError, KeyError("x"), None) is False
        assert repr(bus) == "Zor(shutdown)"
    finally:
        bus.shutdown()


def test_enter_returns_the_object():
    bus = new_bus()
    try:
        assert bus.__enter__() is bus
    finally:
        bus.shutdown()


def test_redis_events_survive_flush(redis_bus):
    bus, _ = redis_bus
    bus.ingest_raw_batch(['{"i": %d}' % i for i in range(10)])
    settle(bus, 10)
    assert bus.flush() is None
    bus.ingest_raw('{"i": 10}')
    settle(bus, 11)
