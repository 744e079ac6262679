"""The awaitable mesh classes AsyncZorMesh and AsyncZorStream over the node of
a ZorMesh, the ZorStreamStats snapshot, and the ZorMesh path methods
(connect_direct, connect_direct_auto, add_route): real UDP on 127.0.0.1,
real asyncio loops."""

import asyncio
import gc
import re
import socket

import pytest

from zor import _zor

from conftest import wait_until

PSK = "00" * 32
SHUT = "MeshNode has been shut down"
LOOPBACK = "127.0.0.1:0"
DEADLINE_S = 20.0


def new_mesh(**kw):
    return _zor.ZorMesh(LOOPBACK, PSK, **kw)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


async def until(condition, what):
    """Awaits `condition()` (an awaitable factory) until its result is true."""
    end = asyncio.get_running_loop().time() + DEADLINE_S
    while True:
        value = await condition()
        if value:
            return value
        if asyncio.get_running_loop().time() > end:
            pytest.fail(f"timed out waiting for {what}")
        await asyncio.sleep(0.01)


async def async_pair(**kw):
    """P accepts N through the awaitable twins while N connects; returns both
    ZorMesh objects, their twins and the address P observed. Not started."""
    p, n = new_mesh(**kw), new_mesh(**kw)
    ap, an = _zor.AsyncZorMesh(p), _zor.AsyncZorMesh(mesh=n)
    observed, connected = await asyncio.gather(ap.accept(n.node_id),
                                               an.connect(p.local_addr, p.public_key, p.node_id))
    assert connected is None
    return p, n, ap, an, observed


# ---- construction and accessors

def test_built_over_the_same_node_and_refused_after_shutdown():
    m = new_mesh()
    a = _zor.AsyncZorMesh(m)
    assert type(a).__module__ == "_zor" and type(m).__module__ == "builtins"
    assert (a.entity_id, a.node_id, a.public_key) == (m.entity_id, m.node_id, m.public_key)
    assert len(a.entity_id) == 32
    assert (a.peer_count(), a.discovered_nodes()) == (0, 0)
    assert repr(a) == f"AsyncZorMesh(addr={m.local_addr}, peers=0, nodes=0)"
    # Values of another type name the parameter; binding failures need not.
    for value in [None, "mesh", a]:
        with pytest.raises(TypeError, match="ZorMesh") as info:
            _zor.AsyncZorMesh(value)
        assert any("mesh" in x for x in notes(info)), notes(info)
    for args, kwargs in [((), {}), ((m, m), {}), ((), {"other": m})]:
        with pytest.raises(TypeError):
            _zor.AsyncZorMesh(*args, **kwargs)
    for cls in (_zor.AsyncZorStream, _zor.ZorStreamStats):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        a.entity_id = b"x"
    m.shutdown()
    with pytest.raises(RuntimeError, match=r"^ZorMesh has been shut down$"):
        _zor.AsyncZorMesh(m)
    # The twin made before keeps its node and answers from the stopped node.
    assert len(a.entity_id) == 32 and a.peer_count() == 0
    assert repr(a).startswith("AsyncZorMesh(addr=127.0.0.1:")
    a.start()  # the stopped node's refusal is not reported


def test_awaitables_made_without_a_running_loop_run_under_asyncio_run():
    with new_mesh() as m:
        a = _zor.AsyncZorMesh(m)
        assert asyncio.run(a.poll(1)) == []
        with pytest.raises(RuntimeError, match=r"^send: "):
            asyncio.run(a.push_to("127.0.0.1:9", "{}"))
        # Argument checks still come at the call.
        with pytest.raises(OverflowError):
            a.poll(-1)
        assert asyncio.run(a.shutdown()) is None
        with pytest.raises(RuntimeError, match=r"^poll: fatal error: MeshNode has been shut down$"):
            asyncio.run(a.poll(1))


def test_an_accept_cut_short_by_a_timeout_leaves_the_node_free_to_start():
    # The timeout's cancellation is complete only once the accept has let go
    # of the node, so a start right after it is never refused for an accept
    # still in flight. Repeated: the release must not depend on timing.
    for _ in range(10):
        with new_mesh() as m:
            a = _zor.AsyncZorMesh(m)

            async def main():
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(a.accept(12345), 0.02)
                m.start()  # the blocking twin reports a refusal
                with pytest.raises(RuntimeError, match=r"^accept: fatal error: Mesh::accept called after start\(\)"):
                    await a.accept(12345)

            asyncio.run(main())


def test_call_time_refusals_come_before_any_awaitable():
    async def main(a):
        key = "ab" * 32
        cases = [
            (lambda: a.connect("127.0.0.1", key, 1), ValueError, r"^invalid address: "),
            (lambda: a.connect("localhost:9000", key, 1), ValueError, r"^invalid address: "),
            # Address first, then the key.
            (lambda: a.connect("nohost", "zz", 1), ValueError, r"^invalid address: "),
            (lambda: a.connect("127.0.0.1:9", "a" * 63, 1), ValueError, r"^invalid hex: "),
            (lambda: a.connect("127.0.0.1:9", "ab" * 31, 1), ValueError, r"^public key must be 32 bytes$"),
            (lambda: a.connect("127.0.0.1:9", key, -1), OverflowError, None),
            (lambda: a.connect(b"127.0.0.1:9", key, 1), TypeError, None),
            (lambda: a.push_to("127.0.0.1", "{}"), ValueError,
             r"^invalid address: invalid socket address syntax$"),
            (lambda: a.push_to("127.0.0.1:9", b"{}"), TypeError, None),
            (lambda: a.poll(-1), OverflowError, None),
            (lambda: a.poll(2 ** 64), OverflowError, None),
            (lambda: a.poll("1"), TypeError, None),
            (lambda: a.accept(None), TypeError, None),
            (lambda: a.open_stream(42, 1), RuntimeError,
             r"^open_stream: connection error: open_stream: no session for peer (0x)?2a$"),
            (lambda: a.open_stream(42, 1, reliability="RELIABLE"), ValueError,
             r'^unknown reliability mode RELIABLE; expected "fire_and_forget" or "reliable"$'),
            (lambda: a.open_stream(42, 1, fairness_weight=256), OverflowError, None),
            (lambda: a.open_stream(42, 1, window_bytes=2 ** 32), OverflowError, None),
            (lambda: a.stream_stats(-1, 1), OverflowError, None),
            (lambda: a.close_stream(1, "1"), TypeError, None),
        ]
        for call, exc, pattern in cases:
            with pytest.raises(exc, match=pattern):
                call()
        # The caller's limit bounds what is taken, never what is reserved.
        assert await a.poll(2 ** 64 - 1) == []
        # Local lookups with nothing behind them.
        assert a.stream_stats(42, 1) is None
        assert a.close_stream(42, 1) is None and a.close_stream(peer_node_id=42, stream_id=1) is None

    with new_mesh() as m:
        asyncio.run(main(_zor.AsyncZorMesh(m)))


# ---- the road through the awaitable twins

def test_accept_connect_push_poll_and_shutdown():
    async def main():
        p, n, ap, an, observed = await async_pair()
        try:
            assert observed == n.local_addr
            assert ap.peer_count() == 1
            assert re.fullmatch(r"AsyncZorMesh\(addr=127\.0\.0\.1:\d+, peers=1, nodes=\d+\)", repr(ap))
            assert ap.start() is None and an.start() is None
            an.start()  # a second start is the node's affair
            assert await an.push_to(p.local_addr, "not json at all") is True
            # An awaitable that is never awaited still runs.
            an.push_to(peer_addr=p.local_addr, json="dropped")
            got = []

            async def polled():
                got.extend(await ap.poll(100))
                return len(got) >= 2

            await until(polled, "two pushed events")
            assert sorted(e.raw for e in got) == ["dropped", "not json at all"]
            assert all(isinstance(e, _zor.StoredEvent) for e in got)
            assert await ap.poll(0) == []
            # The blocking twin sees the same node: nothing left.
            assert p.poll(10) == []
            with pytest.raises(RuntimeError, match=r"^accept: "):
                await ap.accept(12345)
            # Shut down through the twin: twice. The twin still makes its
            # awaitables; what they report is the stopped node's answer.
            assert await an.shutdown() is None
            assert await an.shutdown() is None
            pending = an.poll(10)
            with pytest.raises(RuntimeError, match=r"^poll: fatal error: MeshNode has been shut down$"):
                await pending
            assert len(an.entity_id) == 32
        finally:
            p.shutdown()
            n.shutdown()

    asyncio.run(main())


def test_push_failure_surfaces_when_awaited():
    async def main(a):
        # No session at that address: the send fails in the body.
        fut = a.push_to("127.0.0.1:9", "{}")
        with pytest.raises(RuntimeError, match=r"^send: "):
            await fut

    with new_mesh() as m:
        asyncio.run(main(_zor.AsyncZorMesh(m)))


def test_cancelled_connect_delivers_nothing_and_leaves_the_node_usable():
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    addr = "%s:%d" % silent.getsockname()

    async def main(a):
        fut = a.connect(addr, "11" * 32, 99)
        await asyncio.sleep(0.05)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        assert fut.cancelled()
        assert await a.poll(1) == []

    try:
        with new_mesh() as m:
            asyncio.run(main(_zor.AsyncZorMesh(m)))
    finally:
        silent.close()


def test_node_keeps_running_after_its_zormesh_is_dropped():
    async def main():
        p, n, ap, an, _ = await async_pair()
        ap.start()
        an.start()
        # Drop the blocking objects: the node, its socket and its loops live
        # on for the twins (the node holds the runtime it runs on).
        local = p.local_addr
        del p, n
        gc.collect()
        assert await an.push_to(local, "after drop") is True
        got = []

        async def polled():
            got.extend(await ap.poll(10))
            return got

        await until(polled, "an event after the ZorMesh went")
        assert [e.raw for e in got] == ["after drop"]
        await ap.shutdown()
        await an.shutdown()

    asyncio.run(main())


def test_polls_of_both_twins_rotate_one_cursor():
    async def main():
        p, n, ap, an, _ = await async_pair(num_shards=4)
        try:
            p.start()
            n.start()
            # One event on each of shards 1..3, then a marker on shard 0; once
            # the marker is in, the earlier events are too (one receive loop).
            for sid in (1, 2, 3):
                await an.open_stream(p.node_id, sid).send([b"s%d" % sid])
            await an.open_stream(p.node_id, 4).send([b"marker"])
            marker = []
            wait_until(lambda: marker.extend(p.poll_shard(0, 10)) or marker, what="the marker")
            assert [e.raw for e in marker] == ["marker"]
            # A poll of limit 0 reads nothing but moves the shared cursor.
            p.poll(0)
            p.poll(limit=0)
            # Cursor 2: the awaitable poll starts on shard 2 (its own cursor
            # would have started on shard 0 and found s1).
            assert [e.raw for e in await ap.poll(1)] == ["s2"]
            # A second twin of the same ZorMesh continues: shard 3.
            assert [e.raw for e in await _zor.AsyncZorMesh(p).poll(1)] == ["s3"]
            # The blocking poll, cursor 4: shard 0 (empty), then shard 1.
            assert [e.raw for e in p.poll(5)] == ["s1"]
            assert await ap.poll(5) == []
        finally:
            p.shutdown()
            n.shutdown()

    asyncio.run(main())


# ---- channels through the awaitable twin

def test_async_channels_subscribe_publish_unsubscribe():
    async def main():
        p, n, ap, an, _ = await async_pair()
        try:
            ap.start()
            an.start()
            p.register_channel("t/news")
            p.register_channel("t/locked", require_token=True)
            assert await an.subscribe_channel(p.node_id, "t/news") is None
            report = await ap.publish("t/news", b"news-1")
            assert report == {"attempted": 1, "delivered": 1, "errors": []}
            got = []

            async def polled():
                got.extend(await an.poll(100))
                return any(e.raw == "news-1" for e in got)

            await until(polled, "the publication")
            with pytest.raises(_zor.ChannelAuthError, match=r"^channel: unauthorized$"):
                await an.subscribe_channel(p.node_id, "t/locked", token=bytes([7]) * 169)
            with pytest.raises(_zor.ChannelError, match=r"^channel: unknown channel$"):
                await an.subscribe_channel(publisher_node_id=p.node_id, channel="t/unknown")
            with pytest.raises(_zor.ChannelError, match=r"^channel: connection error: all 1 peers failed"):
                await ap.publish("t/news", b"x" * 8105)
            # Call-time refusals: the same checks as the blocking twin.
            for call, exc in [(lambda: ap.publish("t/news", "text"), TypeError),
                              (lambda: ap.publish("t/news", b"x", reliability="sometimes"), _zor.ChannelError),
                              (lambda: ap.publish("t/news", b"x", "reliable"), TypeError),
                              (lambda: an.subscribe_channel(p.node_id, "t/news", token=b"short"), _zor.TokenError),
                              (lambda: an.subscribe_channel(p.node_id, ""), _zor.ChannelError),
                              (lambda: an.unsubscribe_channel(-1, "t/news"), OverflowError)]:
                with pytest.raises(exc):
                    call()
            assert await an.unsubscribe_channel(p.node_id, "t/news") is None
            assert await an.unsubscribe_channel(p.node_id, "t/news") is None
            assert (await ap.publish("t/news", b"y"))["attempted"] == 0
        finally:
            p.shutdown()
            n.shutdown()

    asyncio.run(main())


# ---- awaitable streams and their statistics

def test_async_stream_sends_stats_and_failures():
    async def main():
        p, n, ap, an, _ = await async_pair()
        try:
            ap.start()
            an.start()
            s = an.open_stream(p.node_id, 7, window_bytes=100000)
            assert isinstance(s, _zor.AsyncZorStream)
            assert (s.peer_node_id, s.stream_id) == (p.node_id, 7)
            assert repr(s) == f"AsyncZorStream(peer_node_id={p.node_id:#x}, stream_id=0x7)"
            blocking = n.open_stream(p.node_id, 0)
            assert repr(blocking) == f"ZorStream(peer_node_id={p.node_id:#x}, stream_id=0x0)"
            # A second open keeps the first window; the new handle records its own.
            again = an.open_stream(p.node_id, 7, window_bytes=5)
            stats = an.stream_stats(p.node_id, 7)
            assert isinstance(stats, _zor.ZorStreamStats)
            assert (stats.tx_window, stats.tx_seq, stats.active) == (100000, 0, True)
            assert n.stream_stats(p.node_id, 7).tx_window == 100000
            assert await s.send([b"a", bytearray(b"b")]) is None
            assert await s.send_with_retry([[99]], max_retries=0) is None
            assert await again.send_blocking(events=[b"d"]) is None
            shard = p.shard_for_stream(7)
            got = []
            wait_until(lambda: got.extend(e.raw for e in p.poll_shard(shard, 100)) or len(got) >= 4,
                       what="four stream events")
            assert got == ["a", "b", "c", "d"]
            after = an.stream_stats(p.node_id, 7)
            assert after.tx_seq > 0 and after.last_activity_ns > 0 and after.tx_credit_remaining <= 100000
            assert (stats.tx_seq, stats.tx_window) == (0, 100000)  # a snapshot never changes
            # The receiver's view of the same stream id.
            assert ap.stream_stats(n.node_id, 7).rx_seq > 0

            # A bad batch raises at the call, before any awaitable exists.
            for events in ["abc", [b"ok", "text"], [[256]], 5]:
                with pytest.raises((TypeError, OverflowError)) as info:
                    s.send(events)
                assert any("events" in x for x in notes(info))
            with pytest.raises(OverflowError):
                s.send_with_retry([b"x"], max_retries=2 ** 32)
            with pytest.raises(ValueError, match=r"^stream event of 8105 bytes exceeds the 8104-byte per-event "
                                                 r"limit; nothing was sent$"):
                await s.send([b"ok", b"x" * 8105])
            tight = an.open_stream(p.node_id, 8, window_bytes=1)
            with pytest.raises(_zor.BackpressureError, match=r"^stream would block \(queue full\)$"):
                await tight.send([b"x" * 100])
            with pytest.raises(_zor.BackpressureError):
                await tight.send_with_retry([b"x" * 100], max_retries=1)
            assert an.stream_stats(p.node_id, 8).backpressure_events >= 1
            # Closed by id: the old handles refuse, stats are gone.
            an.close_stream(p.node_id, 7)
            an.close_stream(p.node_id, 7)
            assert an.stream_stats(p.node_id, 7) is None
            with pytest.raises(_zor.NotConnectedError, match=r"^stream not connected$"):
                await s.send([b"late"])
            with pytest.raises(_zor.NotConnectedError):
                await again.send_with_retry([b"late"])
        finally:
            p.shutdown()
            n.shutdown()

    asyncio.run(main())


def test_blocking_stream_stats():
    with new_mesh() as m:
        assert m.stream_stats(1, 1) is None
        for call, exc in [(lambda: m.stream_stats(-1, 0), OverflowError), (lambda: m.stream_stats(0, "0"), TypeError),
                          (lambda: m.stream_stats(0), TypeError)]:
            with pytest.raises(exc):
                call()
    with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
        m.stream_stats(1, 1)
    with pytest.raises(TypeError):
        m.stream_stats(1, None)


# ---- direct connections and routes

def test_direct_connect_and_route_refusals():
    with new_mesh() as m, new_mesh() as other:
        key = other.public_key
        cases = [
            (lambda: m.connect_direct(1, "a" * 63, 0), ValueError, r"^invalid hex: Odd number of digits$"),
            (lambda: m.connect_direct(1, "abcdez" + "0" * 58, 0), ValueError,
             r"^invalid hex: Invalid character 'z' at position 5$"),
            (lambda: m.connect_direct(1, "ab" * 31, 0), ValueError, r"^public key must be 32 bytes$"),
            (lambda: m.connect_direct_auto(1, "ab" * 33), ValueError, r"^public key must be 32 bytes$"),
            (lambda: m.connect_direct(-1, key, 0), OverflowError, None),
            (lambda: m.connect_direct(1, key, 2 ** 64), OverflowError, None),
            (lambda: m.connect_direct(1, b"00", 0), TypeError, None),
            (lambda: m.connect_direct_auto("1", key), TypeError, None),
            (lambda: m.add_route(7, "localhost:9"), ValueError, r"^invalid address: invalid socket address syntax$"),
            (lambda: m.add_route(7, b"127.0.0.1:9"), TypeError, None),
            (lambda: m.add_route(-7, "127.0.0.1:9"), OverflowError, None),
        ]
        for call, exc, pattern in cases:
            with pytest.raises(exc, match=pattern):
                call()
        # Upper-case hex is a key like any other. Both classes unknown: a
        # direct attempt, and the target never announced where it is.
        for call in [lambda: m.connect_direct(other.node_id, key.upper(), 0),
                     lambda: m.connect_direct_auto(peer_node_id=other.node_id, peer_public_key=key)]:
            with pytest.raises(RuntimeError, match=r"^traversal: peer-not-reachable$"):
                call()
        assert m.add_route(7, "127.0.0.1:9") is None
        assert m.add_route(dest_node_id=7, next_hop_addr="[::1]:10") is None
    # Arguments first, then the shut-down check (a bad key still reports the key).
    with pytest.raises(ValueError, match=r"^public key must be 32 bytes$"):
        m.connect_direct(1, "ab", 0)
    for call in [lambda: m.connect_direct(1, key, 0), lambda: m.connect_direct_auto(1, key),
                 lambda: m.add_route(7, "127.0.0.1:9")]:
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()
