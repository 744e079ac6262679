"""The argument binder and conversions, seen through the event bus methods:
binding errors, exact integer widths, str/bool/dict/sequence arguments, the
"while processing" note, and the borrow flag."""

import pytest

from zor import _zor


@pytest.fixture(scope="module")
def bus():
    b = _zor.Zor(num_shards=1)
    yield b
    b.shutdown()


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


@pytest.mark.parametrize("call, exc, note", [
    (lambda b: b.poll(-1), OverflowError, "limit"),
    (lambda b: b.poll(2 ** 64), OverflowError, "limit"),
    (lambda b: b.poll("10"), TypeError, "limit"),
    (lambda b: b.poll(None), TypeError, "limit"),
    (lambda b: b.poll(5, filter={"path": "a", "value": 1}), TypeError, "filter"),
    (lambda b: b.poll(5, cursor=b"abc"), TypeError, "cursor"),
    (lambda b: b.poll(5, ordering=1), TypeError, "ordering"),
    (lambda b: b.ingest_raw(b"{}"), TypeError, "json"),
    (lambda b: b.ingest('{"a": 1}'), TypeError, "event"),
    (lambda b: b.ingest_raw_batch("abc"), TypeError, "events"),
    (lambda b: b.ingest_raw_batch(5), TypeError, "events"),
    (lambda b: b.ingest_raw_batch(["{}", 1]), TypeError, "events"),
    (lambda b: b.__exit__(1), TypeError, "_exc_type"),
    (lambda b: _zor.Zor(num_shards=70000), OverflowError, "num_shards"),
    (lambda b: _zor.Zor(num_shards=-1), OverflowError, "num_shards"),
    (lambda b: _zor.Zor(jetstream_replicas=-1), OverflowError, "jetstream_replicas"),
    (lambda b: _zor.Zor(jetstream_max_bytes=2 ** 63), OverflowError, "jetstream_max_bytes"),
    (lambda b: _zor.Zor(jetstream_max_bytes="x"), TypeError, "jetstream_max_bytes"),
    (lambda b: _zor.Zor(zor_batched_io=1), TypeError, "zor_batched_io"),
    (lambda b: _zor.Zor(redis_prefix=b"p"), TypeError, "redis_prefix"),
])
def test_conversion_errors_carry_the_note(bus, call, exc, note):
    with pytest.raises(exc) as e:
        call(bus)
    assert notes(e) == [f"while processing '{note}'"]


def test_conversion_texts(bus):
    with pytest.raises(TypeError, match=r"^'bytes' object is not an instance of 'str'$"):
        bus.ingest_raw(b"x")
    with pytest.raises(TypeError, match=r"^'str' object is not an instance of 'dict'$"):
        bus.ingest("x")
    with pytest.raises(TypeError, match=r"'int' object is not an instance of 'Sequence'"):
        bus.ingest_raw_batch(5)
    with pytest.raises(OverflowError, match="number too small to fit in target type"):
        bus.poll(-1)


@pytest.mark.parametrize("call, message", [
    (lambda b: b.poll(), "Zor.poll() missing 1 required positional argument: 'limit'"),
    (lambda b: b.poll(1, None, None, None, None),
     "Zor.poll() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda b: b.poll(limit=1, bogus=2), "Zor.poll() got an unexpected keyword argument 'bogus'"),
    (lambda b: b.poll(1, limit=1), "Zor.poll() got multiple values for argument 'limit'"),
    (lambda b: _zor.Zor(*range(31)), "Zor.__new__() takes from 0 to 30 positional arguments but 31 were given"),
    (lambda b: _zor.Zor(shards=1), "Zor.__new__() got an unexpected keyword argument 'shards'"),
    (lambda b: _zor.Zor(4, num_shards=4), "Zor.__new__() got multiple values for argument 'num_shards'"),
])
def test_binding_errors(bus, call, message):
    with pytest.raises(TypeError) as e:
        call(bus)
    assert str(e.value) == message


def test_no_argument_methods_refuse_arguments(bus):
    for method in (bus.flush, bus.shutdown, bus.num_shards, bus.stats):
        with pytest.raises(TypeError):
            method(1)


def test_accepted_forms(bus):
    class Index:
        def __index__(self):
            return 3

    assert len(bus.poll(True)) == 0  # a bool has an integer index
    assert len(bus.poll(Index())) == 0
    assert len(bus.poll(limit=5, ordering="insertion_ts")) == 0
    assert len(bus.poll(5, None, None, "insertion_ts")) == 0
    assert bus.ingest_raw_batch(("{}", "[]")) == 2
    assert bus.ingest_raw_batch([]) == 0
    ok = _zor.Zor(jetstream_max_messages=-1, jetstream_replicas=3, zor_batched_io=None)
    assert repr(ok) == "Zor(active)"
    ok.shutdown()


def test_borrow_flag():
    import _zor_testing as zt

    bus = zt.Zor(num_shards=1)
    response = bus.poll(1)
    bus.shutdown()
    iterator = iter(response)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        zt.hold_borrow(response, True, lambda: response.events)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        zt.hold_borrow(iterator, False, lambda: next(iterator))
    # Shared borrows coexist, and every borrow ends with its call.
    assert zt.hold_borrow(response, False, lambda: len(response)) == 0
    with pytest.raises(StopIteration):
        next(iterator)
