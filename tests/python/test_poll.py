"""Ingestion and polling through a real Redis: round trips, cursors,
filters, orderings, the records handed back, and poll's failures."""

import json

import pytest

from zor import _zor

from conftest import settle


def ingest_all(bus, events):
    for e in events:
        bus.ingest_raw(json.dumps(e))
    settle(bus, len(events))


def drain(bus, page, **kwargs):
    """Pages through everything with the cursor; returns the raw texts."""
    seen, cursor = [], None
    for _ in range(1000):
        response = bus.poll(page, cursor=cursor, **kwargs)
        assert len(response) <= page
        seen.extend(e.raw for e in response)
        if not response.has_more:
            return seen, response
        assert response.next_id is not None
        cursor = response.next_id
    pytest.fail("paging did not end")


def test_round_trip_with_cursor_paging(redis_bus):
    bus, _ = redis_bus
    events = [{"n": i, "kind": "ab"[i % 2]} for i in range(25)]
    ingest_all(bus, events)
    seen, last = drain(bus, 10)
    assert sorted(seen) == sorted(json.dumps(e) for e in events)
    # A poll repeated with the same cursor returns the same events again.
    first = bus.poll(4)
    again = bus.poll(4, cursor=None)
    assert [e.id for e in first] == [e.id for e in again]
    later = bus.poll(4, cursor=first.next_id)
    assert not {e.id for e in later} & {e.id for e in first}
    assert bus.stats().events_ingested == 25
    assert bus.stats().batches_dispatched >= 1


def test_ingest_forms(redis_bus):
    bus, _ = redis_bus
    r = bus.ingest({"a": 1, "b": [1, 2]})
    assert isinstance(r, _zor.IngestResult)
    assert repr(r) == f"IngestResult(shard_id={r.shard_id}, timestamp={r.timestamp})"
    bus.ingest_raw("not json at all")
    assert bus.ingest_raw_batch(["[1]", ""]) == 2
    with pytest.raises(TypeError):
        bus.ingest({"s": {1, 2}})  # json.dumps refuses a set; nothing is ingested
    settle(bus, 4)
    raws = sorted(e.raw for e in bus.poll(100))
    assert raws == sorted(['{"a": 1, "b": [1, 2]}', "not json at all", "[1]", ""])
    parsed = [e.parse() for e in bus.poll(100) if e.raw.startswith("{")]
    assert parsed == [{"a": 1, "b": [1, 2]}]


@pytest.mark.parametrize("filter_text, expected", [
    ('{"path": "kind", "value": "a"}', {0, 2, 4}),
    ('{"$eq": {"path": "kind", "value": "b"}}', {1, 3}),
    ('{"$eq": ["n", 3]}', {3}),
    ('{"$not": {"path": "kind", "value": "a"}}', {1, 3}),
    ('{"$and": [{"path": "kind", "value": "a"}, {"$not": {"path": "n", "value": 0}}]}', {2, 4}),
    ('{"$or": [{"path": "n", "value": 1}, {"path": "n", "value": 4}]}', {1, 4}),
    ('{"path": "n", "value": 1.0}', set()),  # equality is type-strict
])
def test_filters(redis_bus, filter_text, expected):
    bus, _ = redis_bus
    ingest_all(bus, [{"n": i, "kind": "ab"[i % 2]} for i in range(5)])
    seen, _ = drain(bus, 2, filter=filter_text)
    assert {json.loads(s)["n"] for s in seen} == expected


def test_insertion_ts_ordering(redis_bus):
    bus, _ = redis_bus
    bus.ingest_raw_batch([json.dumps({"n": i}) for i in range(40)])
    settle(bus, 40)
    response = bus.poll(100, ordering="insertion_ts")
    stamps = [(e.insertion_ts, e.shard_id) for e in response]
    assert len(stamps) == 40 and stamps == sorted(stamps)
    unordered = bus.poll(100, None, None, "none")
    assert sorted(e.id for e in unordered) == sorted(e.id for e in response)


@pytest.mark.parametrize("filter_text, message", [
    ("null", "data did not match any variant of untagged enum Filter"),
    ('{"path": "a"}', "data did not match any variant of untagged enum Filter"),
    ("", None),
    ('{"path": "a", "value": 1} extra', None),
    ("[" * 200 + "]" * 200, None),
])
def test_bad_filters(redis_bus, filter_text, message):
    bus, _ = redis_bus
    with pytest.raises(ValueError) as e:
        bus.poll(10, filter=filter_text, ordering="bogus")  # the filter is read first
    if message is not None:
        assert str(e.value) == message
    else:
        assert " at line " in str(e.value) and " column " in str(e.value)


def test_bad_ordering_and_cursor(redis_bus):
    bus, _ = redis_bus
    with pytest.raises(ValueError) as e:
        bus.poll(5, ordering="INSERTION_TS")
    assert str(e.value) == "Invalid ordering: INSERTION_TS. Use 'none' or 'insertion_ts'"
    with pytest.raises(RuntimeError, match=r"^invalid cursor: "):
        bus.poll(5, cursor="not a cursor")


def test_payload_that_is_not_utf8(redis_bus, redis_server):
    bus, prefix = redis_bus
    # A stored record whose payload is the two bytes FF FE (base64 "//4=").
    assert redis_server.command("XADD", f"{prefix}:shard:0", "*", "d", '{"b":"//4=","t":7,"s":0}').startswith(b"$")
    (event,) = list(bus.poll(10))
    assert event.raw == ""
    assert event.id and event.insertion_ts == 7 and event.shard_id == 0


def test_records_are_copies(redis_bus):
    bus, _ = redis_bus
    ingest_all(bus, [{"n": i} for i in range(3)])
    response = bus.poll(2)
    events = response.events
    assert response.events is not events
    events.append(None)
    assert len(response) == 2 and len(response.events) == 2
    assert [e.id for e in response] == [e.id for e in response]  # two independent iterations
    it = iter(response)
    assert iter(it) is it
    assert len(list(it)) == 2
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    first = response.events[0]
    assert repr(first) == f"StoredEvent(id='{first.id}', shard_id={first.shard_id}, insertion_ts={first.insertion_ts})"
    assert repr(response) == f'PollResponse(events=[...2], next_id=Some("{response.next_id}"), has_more=true)'
    bus.shutdown()
    # Records outlive the bus.
    assert first.parse() == {"n": json.loads(first.raw)["n"]}
    assert len(response.events) == 2

