"""The two-process road: node P is a ZorMesh here, node N the C program
tests/capi/mesh_c_peer (zor.h and libzor.so only) in another process, over
real UDP on 127.0.0.1. Steps are paced by lines: N writes one line per step
to its stdout, P answers with one line on its stdin."""

import os
import subprocess
import threading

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


def drain(p, want, what):
    """Polls P until every text of `want` arrived; returns the texts seen,
    in arrival order."""
    seen = []
    wait_until(lambda: seen.extend(e.raw for e in p.poll(100)) or all(w in seen for w in want), what=what)
    return seen


@pytest.mark.skipif(not PEER, reason="ZOR_MESH_C_PEER names no C peer program")
def test_road_with_a_node_from_c():
    p = _zor.ZorMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=200)
    n = Peer(p)
    try:
        hello = n.line()
        n_id = int(hello.split(" ")[0])
        inbox = p.open_stream_inbox(7, capacity=16)

        # Accept N while it connects (accept releases the interpreter lock).
        seen = {}

        def accept():
            try:
                seen["addr"] = p.accept(n_id)
            except Exception as e:  # reported by the main thread
                seen["error"] = e

        t = threading.Thread(target=accept)
        t.start()
        n.say("accepting")
        t.join()
        assert "error" not in seen, seen.get("error")
        assert seen["addr"].startswith("127.0.0.1:")
        p.start()
        with pytest.raises(RuntimeError, match=r"^accept: "):
            p.accept(n_id)

        # N's three events on stream 7, oldest first, each with N's id.
        assert n.line() == "sent"
        got = [inbox.recv(timeout_ms=int(DEADLINE_S * 1000)) for _ in range(3)]
        assert [(d.peer_node_id, d.stream_id, d.payload) for d in got] == [(n_id, 7, b"n-%d" % i) for i in range(3)]
        inbox.close()

        # P -> N on stream 9 (N's shard 1) and a push to the address P's
        # accept returned (N's shard 0); N checks both, oldest first, and
        # echoes the stream's three on stream 8 (P's shard 0).
        s9 = p.open_stream(n_id, 9, reliability="reliable")
        p.send_on_stream(s9, [b"p-0", b"p-1", b"p-2"])
        p.push_to(seen["addr"], "push-1")
        n.say("sent 1")
        assert n.line() == "echoed"
        echoes = drain(p, ["e-0", "e-1", "e-2"], "three echoes")
        assert [e for e in echoes if e.startswith("e-")] == ["e-0", "e-1", "e-2"]

        # P's channels: N subscribes to one; the locked one refuses it.
        p.register_channel("road/news")
        p.register_channel("road/locked", require_token=True)
        n.say("registered")
        assert n.line() == "subscribed"
        assert p.publish("road/news", b"news-1") == {"attempted": 1, "delivered": 1, "errors": []}
        n.say("published")

        # N's channel: P subscribes, N publishes, P polls it.
        assert n.line() == "back"
        assert p.subscribe_channel(n_id, "road/back") is None
        with pytest.raises(_zor.ChannelError, match=r"^channel: unknown channel$"):
            p.subscribe_channel(n_id, "road/unknown")
        n.say("subscribed")
        assert n.line() == "published"
        drain(p, ["back-1"], "N's publication")

        # Where N sees P.
        assert p.probe_reflex(n_id) == p.local_addr
        n.say("done")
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
