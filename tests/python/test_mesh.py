"""The blocking mesh node class ZorMesh: construction and its refusals,
accessors, connect and accept between two nodes over real UDP on
127.0.0.1, direct pushes and polling, shutdown and the context manager."""

import re
import socket
import threading

import pytest

from zor import _zor

from conftest import wait_until

PSK = "00" * 32
SHUT = "MeshNode has been shut down"
LOOPBACK = "127.0.0.1:0"


def new_mesh(**kw):
    return _zor.ZorMesh(LOOPBACK, PSK, **kw)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---- construction

def test_defaults_on_a_system_chosen_port():
    with new_mesh() as m:
        host, port = m.local_addr.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        assert re.fullmatch(r"[0-9a-f]{64}", m.public_key)
        assert len(m.entity_id) == 32 and isinstance(m.entity_id, bytes)
        assert m.rendezvous_string() == f"{m.local_addr}|{m.public_key}|{m.node_id}"
        assert m.reflex_addr() is None
        assert m.peer_count() == 0 and m.discovered_nodes() == 0
        assert repr(m) == f"ZorMesh(addr={m.local_addr}, peers=0, nodes=0)"


def test_identity_seed_fixes_the_entity_id():
    seed = bytes(range(32))
    a, b, c = new_mesh(identity_seed=seed), new_mesh(identity_seed=seed), new_mesh()
    try:
        assert a.entity_id == b.entity_id
        assert a.entity_id != c.entity_id
        # Distinct nodes nonetheless: the Noise keys and sockets differ.
        assert a.local_addr != b.local_addr
    finally:
        for m in (a, b, c):
            m.shutdown()


@pytest.mark.parametrize("kw", [
    dict(subnet=[10, 20]),
    dict(subnet=(10, 20, 30, 40)),
    dict(subnet_policy={}),
    dict(subnet_policy={"rules": None}),
    dict(subnet_policy={"rules": [{"tag_prefix": "region:", "level": 0, "values": {"eu": 1, "us": 255}}]}),
    dict(reflex_override="203.0.113.9:4000"),
    dict(num_shards=0, heartbeat_interval_ms=100, session_timeout_ms=1000, capability_gc_interval_ms=50),
    dict(try_port_mapping=False, auto_direct_upgrade=False, permissive_channels=True),
    dict(subnet_attachment=[], subnet_control_channel="subnet/control", subnet_authorities=[], subnet_exports=[]),
])
def test_accepted_options_build_a_node(kw):
    with new_mesh(**kw) as m:
        assert m.num_shards() == kw.get("num_shards", 4)


def test_reflex_override_shows_as_the_reflexive_address():
    with new_mesh(reflex_override="203.0.113.9:4000") as m:
        assert m.reflex_addr() == "203.0.113.9:4000"


BAD_CONSTRUCTION = [
    # (bind_addr, psk, kw, exception, message pattern, parameter note)
    ("localhost:0", PSK, {}, ValueError, r"^invalid address: ", None),
    (LOOPBACK, "0" * 63, {}, ValueError, r"^invalid PSK hex: ", None),
    (LOOPBACK, "zz" + "0" * 62, {}, ValueError, r"^invalid PSK hex: ", None),
    (LOOPBACK, "0" * 62, {}, ValueError, r"^PSK must be 32 bytes \(64 hex chars\)$", None),
    (LOOPBACK, b"0" * 64, {}, TypeError, "", "psk"),
    (1234, PSK, {}, TypeError, "", "bind_addr"),
    (LOOPBACK, PSK, dict(num_shards=70000), OverflowError, "", "num_shards"),
    (LOOPBACK, PSK, dict(heartbeat_interval_ms=-1), OverflowError, "", "heartbeat_interval_ms"),
    (LOOPBACK, PSK, dict(require_signed_capabilities=1), TypeError, "", "require_signed_capabilities"),
    (LOOPBACK, PSK, dict(identity_seed=bytearray(32)), TypeError, "", "identity_seed"),
    (LOOPBACK, PSK, dict(identity_seed=bytes(31)), ValueError, r"^identity_seed must be 32 bytes, got 31$", None),
    (LOOPBACK, PSK, dict(subnet="ab"), TypeError, "", "subnet"),
    (LOOPBACK, PSK, dict(subnet=[]), _zor.IdentityError,
     r"^identity: subnet: levels must have at least one entry$", None),
    (LOOPBACK, PSK, dict(subnet=[1, 2, 3, 4, 5]), _zor.IdentityError,
     r"^identity: subnet: levels must have at most 4 entries, got 5$", None),
    (LOOPBACK, PSK, dict(subnet=[256]), _zor.IdentityError,
     r"^identity: subnet: level 0 value 256 exceeds u8 range$", None),
    (LOOPBACK, PSK, dict(subnet=[10, 300]), _zor.IdentityError,
     r"^identity: subnet: level 1 value 300 exceeds u8 range$", None),
    (LOOPBACK, PSK, dict(subnet=[-1]), OverflowError, "", "subnet"),
    (LOOPBACK, PSK, dict(subnet_policy=[]), TypeError, "", "subnet_policy"),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": {}}), TypeError, r"^subnet: 'rules' must be a list$", None),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": [1]}), TypeError, r"^subnet: each rule must be a dict$", None),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": [{"level": 1}]}), _zor.IdentityError,
     r"^identity: subnet: rule missing 'tag_prefix'$", None),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": [{"tag_prefix": "r:"}]}), _zor.IdentityError,
     r"^identity: subnet: rule missing 'level'$", None),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 4}]}), _zor.IdentityError,
     r"^identity: subnet: rule level must be 0..=3, got 4$", None),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 256}]}), _zor.IdentityError,
     r"^identity: subnet: rule level value 256 exceeds u8 range$", None),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 1, "values": []}]}), TypeError,
     r"^subnet: rule 'values' must be a dict$", None),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 1, "values": {"eu": 0}}]}),
     _zor.IdentityError, r"^identity: subnet: rule value for eu must be in 1..=255 \(0 is reserved\)$", None),
    (LOOPBACK, PSK, dict(subnet_policy={"rules": [{"tag_prefix": "r:", "level": 1, "values": {"eu": 300}}]}),
     _zor.IdentityError, r"^identity: subnet: rule value for eu value 300 exceeds u8 range$", None),
    (LOOPBACK, PSK, dict(reflex_override="example.org:1"), ValueError, r"^invalid reflex_override: ", None),
    (LOOPBACK, PSK, dict(subnet_authorities=()), TypeError, "", "subnet_authorities"),
    (LOOPBACK, PSK, dict(subnet_control_channel=""), ValueError, r"^invalid subnet_control_channel: ", None),
    # A str that cannot be UTF-8 (a lone surrogate) is refused, never passed on.
    ("127.0.0.1:\udc80", PSK, {}, UnicodeEncodeError, "", None),
]


@pytest.mark.parametrize("bind, psk, kw, exc, message, note", BAD_CONSTRUCTION)
def test_construction_refusals(bind, psk, kw, exc, message, note):
    with pytest.raises(exc) as info:
        _zor.ZorMesh(bind, psk, **kw)
    assert re.search(message, str(info.value)), str(info.value)
    if note is not None:
        assert any(note in n for n in notes(info)), notes(info)


def test_conversion_failures_come_before_any_check():
    # A bad PSK and a bad later option: the option's conversion wins.
    with pytest.raises(TypeError):
        _zor.ZorMesh(LOOPBACK, "x", subnet_exports={})


def test_missing_required_arguments():
    with pytest.raises(TypeError):
        _zor.ZorMesh(LOOPBACK)
    with pytest.raises(TypeError):
        _zor.ZorMesh(psk=PSK)


def test_address_in_use():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        taken = f"127.0.0.1:{s.getsockname()[1]}"
        with pytest.raises(RuntimeError, match=r"^MeshNode: "):
            _zor.ZorMesh(taken, PSK)


# ---- connect, accept, push and poll between two nodes

def pair(**p_options):
    """P (built with `p_options`) accepts N (on a thread: accept releases the
    interpreter lock) while N connects; returns both, not started, and the
    address P observed."""
    p, n = new_mesh(**p_options), new_mesh()
    seen = {}

    def accept():
        try:
            seen["addr"] = p.accept(n.node_id)
        except Exception as e:  # reported by the main thread
            seen["error"] = e

    t = threading.Thread(target=accept)
    t.start()
    n.connect(p.local_addr, p.public_key, p.node_id)
    t.join()
    assert "error" not in seen, seen.get("error")
    return p, n, seen["addr"]


def test_connect_accept_push_and_poll():
    p, n, observed = pair()
    try:
        assert observed == n.local_addr
        assert p.peer_count() == 1 and n.peer_count() == 1
        p.start()
        n.start()
        n.start()  # a second start does nothing
        payloads = ["first", "not json at all", ""]
        for text in payloads:
            n.push_to(p.local_addr, text)
        got = []
        wait_until(lambda: got.extend(p.poll(100)) or len(got) >= 3, what="three pushed events")
        assert [e.raw for e in got] == payloads
        assert all(isinstance(e, _zor.StoredEvent) for e in got)
        shard = p.shard_for_stream(0)
        assert {e.shard_id for e in got} == {shard}
        # Taken events are gone; the shard read agrees.
        assert p.poll_shard(shard, 10) == []
        assert p.poll(0) == []
        # A shard id beyond the shard count is empty, not an error.
        assert p.poll_shard(9, 10) == []
        # accept after start is the node's refusal.
        with pytest.raises(RuntimeError, match=r"^accept: "):
            p.accept(12345)
    finally:
        p.shutdown()
        n.shutdown()


def test_poll_shard_takes_oldest_first_and_respects_the_limit():
    p, n, _ = pair()
    try:
        p.start()
        n.start()
        for i in range(5):
            n.push_to(p.local_addr, str(i))
        shard = p.shard_for_stream(0)
        got = []

        def take_two():
            batch = p.poll_shard(shard, 2)
            assert len(batch) <= 2
            got.extend(e.raw for e in batch)
            return len(got) >= 5

        wait_until(take_two, what="five events")
        assert got == ["0", "1", "2", "3", "4"]
    finally:
        p.shutdown()
        n.shutdown()


def test_connect_refusals():
    with new_mesh() as m:
        cases = [
            (("example.org:1", "00" * 32, 1), ValueError, r"^invalid address: "),
            (("127.0.0.1:1", "zz" * 32, 1), ValueError, r"^invalid hex: "),
            (("127.0.0.1:1", "00" * 31, 1), ValueError, r"^public key must be 32 bytes$"),
            (("127.0.0.1:1", "00" * 32, -1), OverflowError, ""),
            (("127.0.0.1:1", "00" * 32, "1"), TypeError, ""),
            ((b"127.0.0.1:1", "00" * 32, 1), TypeError, ""),
        ]
        for args, exc, message in cases:
            with pytest.raises(exc, match=message):
                m.connect(*args)
        for bad in [(-1,), ("1",), (None,)]:
            with pytest.raises((TypeError, OverflowError)):
                m.accept(*bad)
        with pytest.raises(ValueError, match=r"^invalid address: "):
            m.push_to("nowhere", "{}")
        with pytest.raises(OverflowError):
            m.poll_shard(70000, 1)
        with pytest.raises(OverflowError):
            m.poll(-1)
        with pytest.raises(TypeError):
            m.shard_for_stream(1.5)


# ---- shutdown

def test_shutdown_leaves_every_method_refusing():
    m = new_mesh()
    m.shutdown()
    m.shutdown()  # a no-op
    assert repr(m) == "ZorMesh(shutdown)"
    calls = [
        lambda: m.start(),
        lambda: m.connect("127.0.0.1:1", "00" * 32, 1),
        lambda: m.accept(1),
        lambda: m.entity_id,
        lambda: m.node_id,
        lambda: m.public_key,
        lambda: m.local_addr,
        lambda: m.rendezvous_string(),
        lambda: m.reflex_addr(),
        lambda: m.discovered_nodes(),
        lambda: m.peer_count(),
        lambda: m.num_shards(),
        lambda: m.shard_for_stream(1),
        lambda: m.push_to("127.0.0.1:1", "{}"),
        lambda: m.poll(1),
        lambda: m.poll_shard(0, 1),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()
    # Argument checks still come first.
    with pytest.raises(ValueError, match=r"^invalid address: "):
        m.connect("nowhere", "00" * 32, 1)
    with pytest.raises(OverflowError):
        m.shard_for_stream(-1)


def test_context_manager_shuts_down_and_lets_exceptions_through():
    with pytest.raises(KeyError):
        with new_mesh() as m:
            assert m.num_shards() == 4
            raise KeyError("inside")
    assert repr(m) == "ZorMesh(shutdown)"
    assert m.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        m.__exit__(None, None)


# ---- channel and stream numbers

# XXH3-64 (seed 0) of the empty input, the published value.
XXH3_EMPTY = 0x2D06800538D394C2


def test_stream_id_from_label():
    assert _zor.stream_id_from_label("") == (XXH3_EMPTY % 2 ** 48) + 2 ** 49
    assert _zor.stream_id_from_label(label="") == _zor.stream_id_from_label("")
    for label in ["a", "room/42", "é" * 100, "\x00"]:
        v = _zor.stream_id_from_label(label)
        assert v < 2 ** 50 and v >> 49 & 1 == 1 and v >> 48 & 1 == 0
        assert v == _zor.stream_id_from_label(label)
    assert _zor.stream_id_from_label("a") != _zor.stream_id_from_label("b")


@pytest.mark.parametrize("arg, exc", [(b"abc", TypeError), (None, TypeError), ("\udc80", UnicodeEncodeError)])
def test_label_and_channel_refusals(arg, exc):
    with pytest.raises(exc):
        _zor.stream_id_from_label(arg)
    with pytest.raises(exc):
        _zor.channel_hash(arg)


def test_channel_hash():
    h = _zor.channel_hash("road/news")
    # XXH3-64 (seed 0) of the name: tests/support/xxh3_reference.py road/news
    assert h == 0x794DA42E61234DED and h == _zor.channel_hash(channel="road/news")
    assert h != _zor.channel_hash("road/locked")
    for bad in ["", "Road/News", "x" * 256]:
        with pytest.raises(_zor.IdentityError, match=r"^identity: invalid channel name: "):
            _zor.channel_hash(bad)


# ---- streams

def test_stream_sends_and_their_failures():
    p, n, _ = pair()
    try:
        p.start()
        n.start()
        s = n.open_stream(p.node_id, 7)
        assert (s.peer_node_id, s.stream_id) == (p.node_id, 7)
        assert isinstance(s, _zor.ZorStream)
        n.send_on_stream(s, [b"a", bytearray(b"b"), [99]])
        n.send_with_retry(s, (b"d",), max_retries=0)
        n.send_blocking(stream=s, events=[b"e"])
        shard = p.shard_for_stream(7)
        got = []
        wait_until(lambda: got.extend(e.raw for e in p.poll_shard(shard, 100)) or len(got) >= 5,
                   what="five stream events")
        assert got == ["a", "b", "c", "d", "e"]

        with pytest.raises(ValueError, match=r"^stream event of 8105 bytes exceeds the 8104-byte per-event limit; "
                                             r"nothing was sent$"):
            n.send_on_stream(s, [b"ok", b"x" * 8105])
        # A reliable batch needing more packets than the window can ever
        # hold is refused for good, also by the retrying sends.
        reliable = n.open_stream(p.node_id, 9, reliability="reliable")
        for send in (n.send_on_stream, n.send_blocking):
            with pytest.raises(ValueError, match=r"^stream batch of 130 packets exceeds the 128-packet window; "
                                                 r"it can never be sent whole, nothing was sent$"):
                send(reliable, [b"y" * 100] * 10000)
        # A one-byte window has no credit for a larger batch.
        tight = n.open_stream(p.node_id, 8, window_bytes=1)
        with pytest.raises(_zor.BackpressureError, match=r"^stream would block \(queue full\)$"):
            n.send_on_stream(tight, [b"x" * 100])
        # A closed stream refuses its old handle.
        n.close_stream(p.node_id, 7)
        n.close_stream(p.node_id, 7)  # unknown by now: no error
        n.close_stream(424242, 7)     # no session: no error
        with pytest.raises(_zor.NotConnectedError, match=r"^stream not connected$"):
            n.send_on_stream(s, [b"late"])
    finally:
        p.shutdown()
        n.shutdown()


def test_stream_refusals():
    with new_mesh() as m:
        with pytest.raises(RuntimeError, match=r"^open_stream: connection error: open_stream: no session for peer 0x2a$"):
            m.open_stream(42, 1)
        with pytest.raises(ValueError, match=r'^unknown reliability mode Reliable; expected "fire_and_forget" or '
                                             r'"reliable"$'):
            m.open_stream(42, 1, reliability="Reliable")
        bad = [
            (lambda: m.open_stream(42, 1, fairness_weight=256), OverflowError, "fairness_weight"),
            (lambda: m.open_stream(42, 1, window_bytes=2 ** 32), OverflowError, "window_bytes"),
            (lambda: m.open_stream(-1, 1), OverflowError, "peer_node_id"),
            (lambda: m.open_stream(42, "1"), TypeError, "stream_id"),
            (lambda: m.send_on_stream("stream", [b"x"]), TypeError, "stream"),
            (lambda: m.send_on_stream(None, [b"x"]), TypeError, "stream"),
        ]
        for call, exc, note in bad:
            with pytest.raises(exc) as info:
                call()
            assert any(note in x for x in notes(info)), (note, notes(info))
        with pytest.raises(TypeError):
            _zor.ZorStream()
    m.shutdown()
    with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
        m.open_stream(42, 1)
    with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
        m.close_stream(42, 1)


def test_events_argument_refusals():
    p, n, _ = pair()
    try:
        s = n.open_stream(p.node_id, 3)
        for events in ["abc", [b"ok", "text"], [[256]], [[-1]], [None], 5, [[1, None]]]:
            with pytest.raises((TypeError, OverflowError)) as info:
                n.send_on_stream(s, events)
            assert any("events" in x for x in notes(info)), (events, notes(info))
        with pytest.raises(OverflowError):
            n.send_with_retry(s, [b"x"], max_retries=2 ** 32)
        n.shutdown()
        # Conversion first, then the shut-down check.
        with pytest.raises(TypeError):
            n.send_on_stream(s, "abc")
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            n.send_on_stream(s, [b"x"])
    finally:
        p.shutdown()
        n.shutdown()


# ---- NAT class, reflexive address, traversal statistics

TRAVERSAL_KEYS = [
    "punches_attempted", "punches_succeeded", "punches_failed", "relay_fallbacks", "punch_timeouts",
    "punch_rejections", "rendezvous_no_relay", "upgrades_attempted", "upgrades_succeeded",
    "upgrades_deferred_busy", "port_mapping_active", "port_mapping_external", "port_mapping_renewals",
]


def test_fresh_node_nat_state_and_override():
    with new_mesh() as m:
        assert m.nat_type() == "unknown"
        assert m.peer_nat_type(m.node_id) == "unknown" and m.peer_nat_type(2 ** 64 - 1) == "unknown"
        stats = m.traversal_stats()
        assert list(stats) == TRAVERSAL_KEYS
        assert stats["port_mapping_active"] is False and stats["port_mapping_external"] is None
        counters = [k for k in TRAVERSAL_KEYS if k not in ("port_mapping_active", "port_mapping_external")]
        assert all(stats[k] == 0 and type(stats[k]) is int for k in counters)
        m.clear_reflex_override()  # nothing installed: harmless
        m.set_reflex_override("203.0.113.7:40000")
        assert (m.nat_type(), m.reflex_addr()) == ("open", "203.0.113.7:40000")
        m.set_reflex_override(external="[2001:db8::1]:9")
        assert m.reflex_addr() == "[2001:db8::1]:9"
        m.clear_reflex_override()
        m.clear_reflex_override()
        assert (m.nat_type(), m.reflex_addr()) == ("unknown", None)
        # Fewer than two peers: the sweep leaves the class alone.
        m.reclassify_nat()
        assert m.nat_type() == "unknown"
        for bad in ["word", "localhost:9000", "10.0.0.1"]:
            with pytest.raises(ValueError, match=r"^invalid reflex override: invalid socket address syntax$"):
                m.set_reflex_override(bad)
        with pytest.raises(RuntimeError, match=r"^traversal: peer-not-reachable$"):
            m.probe_reflex(77)
        for call, exc in [(lambda: m.peer_nat_type(-1), OverflowError), (lambda: m.peer_nat_type("7"), TypeError),
                          (lambda: m.probe_reflex(2 ** 64), OverflowError),
                          (lambda: m.set_reflex_override(b"1.2.3.4:5"), TypeError)]:
            with pytest.raises(exc):
                call()
    for call in [m.nat_type, m.reclassify_nat, m.clear_reflex_override, m.traversal_stats,
                 lambda: m.peer_nat_type(1), lambda: m.probe_reflex(1), lambda: m.set_reflex_override("1.2.3.4:5")]:
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()


def test_probe_reflex_returns_the_address_the_peer_saw():
    p, n, observed = pair()
    try:
        p.start()
        n.start()
        # P's accept saw N at `observed`; N's probe of P reports the same.
        assert n.probe_reflex(p.node_id) == observed
    finally:
        p.shutdown()
        n.shutdown()


# ---- stream inboxes

def test_inbox_receives_with_the_sender_and_closes():
    p, n, _ = pair()
    try:
        p.start()
        n.start()
        with p.open_stream_inbox(7) as inbox:
            assert isinstance(inbox, _zor.StreamInbox) and inbox.stream_id == 7 and inbox.dropped == 0
            with pytest.raises(RuntimeError, match=r"^open_stream_inbox: stream 0x7 already has a receiver$"):
                p.open_stream_inbox(stream_id=7)
            s = n.open_stream(p.node_id, 7)
            n.send_on_stream(s, [b"one", b"two", b"\xff\x00"])
            got = [inbox.recv(timeout_ms=20000) for _ in range(3)]
            assert [d.payload for d in got] == [b"one", b"two", b"\xff\x00"]
            assert {(d.peer_node_id, d.stream_id) for d in got} == {(n.node_id, 7)}
            assert repr(got[2]) == f"StreamData(peer_node_id={n.node_id:#x}, stream_id=0x7, payload=<2 bytes>)"
            assert inbox.try_recv() is None
            assert inbox.recv(timeout_ms=0) is None
            # Events taken by the inbox never reach poll.
            assert p.poll(100) == []
        assert inbox.close() is False  # the with block closed it
        assert inbox.recv() is None    # closed: at once, even untimed
        # The registration is gone: a new inbox can take the stream, and a
        # later close of the old one leaves it alone.
        again = p.open_stream_inbox(7, capacity=0)
        inbox.close()
        n.send_on_stream(s, [b"three"])
        assert again.recv(timeout_ms=20000).payload == b"three"
        assert again.close() is True and again.close() is False
        # With no inbox the stream's events go to poll again.
        n.send_on_stream(s, [b"four"])
        got = []
        wait_until(lambda: got.extend(p.poll(10)) or got, what="a polled event")
        assert [e.raw for e in got] == ["four"]
    finally:
        p.shutdown()
        n.shutdown()


def test_inbox_refusals_and_huge_capacity():
    with new_mesh() as m:
        # A capacity the caller names reserves nothing up front.
        big = m.open_stream_inbox(1, capacity=2 ** 64 - 1)
        assert big.try_recv() is None
        big.close()
        for call, exc in [(lambda: m.open_stream_inbox(-1), OverflowError),
                          (lambda: m.open_stream_inbox(1, capacity=2 ** 64), OverflowError),
                          (lambda: m.open_stream_inbox("1"), TypeError),
                          (lambda: big.recv(timeout_ms=-1), OverflowError),
                          (lambda: big.recv(timeout_ms="1"), TypeError),
                          (lambda: big.__exit__(x=1), TypeError),
                          (lambda: _zor.StreamInbox(), TypeError),
                          (lambda: _zor.StreamData(), TypeError)]:
            with pytest.raises(exc):
                call()
        assert big.__exit__(None, None, None) is False
    with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
        m.open_stream_inbox(1)
