"""The two-process road: node P is a ZorMesh here, node N the C program
tests/capi/mesh_c_peer (zor.h and libzor.so only) in another process, over
real UDP on 127.0.0.1. Steps are paced by lines: N writes one line per step
to its stdout, P answers with one line on its stdin."""

import asyncio
import os
import subprocess

import pytest

from zor import _zor

from conftest import DEADLINE_S, wait_until
from test_mesh import SHUT

PEER = os.environ.get("ZOR_MESH_C_PEER")
# The pre-shared key the C program's nodes use.
PSK = bytes(range(32)).hex()


class Peer:
    def __init__(self, p):
        addr, key, node_id = p.rendezvous_string().split("|")
        self.proc = subprocess.Popen([PEER, addr, key, node_id], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def line(self):
        # A hung peer is ended by the test's finally; the read itself is
        # bounded by the peer's own 10 s waits.
        return self.proc.stdout.readline().rstrip("\n")

    def say(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def finish(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode, self.proc.stderr.read()


async def line_of(peer):
    return await asyncio.wait_for(asyncio.to_thread(peer.line), DEADLINE_S)


async def drain(ap, want, what):
    """Awaits P's polls until every text of `want` arrived; returns the texts
    seen, in arrival order. The short pause between empty polls only paces
    the loop; the condition decides."""
    loop = asyncio.get_running_loop()
    end = loop.time() + DEADLINE_S
    seen = []
    while not all(w in seen for w in want):
        if loop.time() > end:
            pytest.fail(f"timed out waiting for {what}; seen {seen}")
        got = await ap.poll(100)
        seen.extend(e.raw for e in got)
        if not got:
            await asyncio.sleep(0.01)
    return seen


async def road(p, ap, n):
    hello = await line_of(n)
    n_id = int(hello.split(" ")[0])
    inbox = p.open_stream_inbox(7, capacity=16)

    # P awaits its accept of N while N connects.
    accepting = ap.accept(n_id)
    n.say("accepting")
    observed = await asyncio.wait_for(accepting, DEADLINE_S)
    assert observed.startswith("127.0.0.1:")
    assert ap.start() is None
    with pytest.raises(RuntimeError, match=r"^accept: "):
        p.accept(n_id)
    with pytest.raises(RuntimeError, match=r"^accept: "):
        await asyncio.wait_for(ap.accept(n_id), DEADLINE_S)

    # N's three events on stream 7, oldest first, each with N's id.
    assert await line_of(n) == "sent"
    got = [await asyncio.to_thread(inbox.recv, timeout_ms=int(DEADLINE_S * 1000)) for _ in range(3)]
    assert [(d.peer_node_id, d.stream_id, d.payload) for d in got] == [(n_id, 7, b"n-%d" % i) for i in range(3)]
    inbox.close()

    # P -> N: three on stream 9 (N's shard 1) by the blocking send, three on
    # stream 10 (N's shard 2) through an awaitable stream, and a push to the
    # address P's accept returned (N's shard 0). N checks each stream oldest
    # first and echoes on stream 8 (P's shard 0); awaited polls drain them.
    s9 = p.open_stream(n_id, 9, reliability="reliable")
    p.send_on_stream(s9, [b"p-0", b"p-1", b"p-2"])
    s10 = ap.open_stream(n_id, 10, reliability="reliable")
    assert isinstance(s10, _zor.AsyncZorStream) and (s10.peer_node_id, s10.stream_id) == (n_id, 10)
    assert await asyncio.wait_for(s10.send([b"a-0", b"a-1"]), DEADLINE_S) is None
    assert await asyncio.wait_for(s10.send_blocking([b"a-2"]), DEADLINE_S) is None
    assert await asyncio.wait_for(ap.push_to(observed, "push-1"), DEADLINE_S) is True
    n.say("sent 1 3")
    assert await line_of(n) == "echoed"
    echoes = await drain(ap, ["e-0", "e-1", "e-2"], "three echoes")
    assert [e for e in echoes if e.startswith("e-")] == ["e-0", "e-1", "e-2"]
    stats = ap.stream_stats(n_id, 10)
    assert stats is not None and stats.tx_seq > 0

    # P's channels: N subscribes to one; the locked one refuses it.
    p.register_channel("road/news")
    p.register_channel("road/locked", require_token=True)
    n.say("registered")
    assert await line_of(n) == "subscribed"
    assert p.publish("road/news", b"news-1") == {"attempted": 1, "delivered": 1, "errors": []}
    n.say("published")

    # N's channel: P subscribes, N publishes, P's awaited polls find it.
    assert await line_of(n) == "back"
    assert await asyncio.wait_for(ap.subscribe_channel(n_id, "road/back"), DEADLINE_S) is None
    with pytest.raises(_zor.ChannelError, match=r"^channel: unknown channel$"):
        p.subscribe_channel(n_id, "road/unknown")
    with pytest.raises(_zor.ChannelError, match=r"^channel: unknown channel$"):
        await asyncio.wait_for(ap.subscribe_channel(n_id, "road/unknown"), DEADLINE_S)
    n.say("subscribed")
    assert await line_of(n) == "published"
    await drain(ap, ["back-1"], "N's publication")

    # Where each sees the other: N's probe of P must give the address P's
    # accept returned.
    assert p.probe_reflex(n_id) == p.local_addr
    ap.close_stream(n_id, 10)
    n.say(f"done {observed}")


@pytest.mark.skipif(not PEER, reason="ZOR_MESH_C_PEER names no C peer program")
def test_road_with_a_node_from_c():
    p = _zor.ZorMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=200)
    ap = _zor.AsyncZorMesh(p)
    n = Peer(p)
    try:
        asyncio.run(road(p, ap, n))
        code, errors = n.finish()
        assert code == 0, errors
    finally:
        if n.proc.poll() is None:
            n.proc.kill()
            n.proc.wait()
        p.shutdown()
    for call in (p.start, lambda: p.publish("road/news", b"x"), lambda: p.subscribe_channel(1, "road/news"),
                 lambda: p.probe_reflex(1)):
        with pytest.raises(RuntimeError, match=f"^{SHUT}$"):
            call()

    async def after():
        # The awaitable twin has no shut-down state: its poll resolves.
        assert await asyncio.wait_for(ap.poll(1), DEADLINE_S) == []
        assert await asyncio.wait_for(ap.shutdown(), DEADLINE_S) is None

    asyncio.run(after())
