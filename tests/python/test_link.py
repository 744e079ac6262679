"""Two buses joined by the encrypted UDP link on loopback.

Building a link bus runs the handshake inside the constructor, which keeps
the interpreter lock until the session is up, so the two ends live in two
processes: the test is the initiator, and this same file, run as a script
with the argument "responder", is the responder. The child takes its
settings (keys included) as one JSON line on stdin, never on its command
line, answers commands read from stdin and reports as JSON lines on stdout.
"""

import json
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

DEADLINE_S = 30.0


# ---- the responder process -------------------------------------------------

def _say(message):
    print(json.dumps(message), flush=True)


def _event_record(e):
    return {"id": e.id, "raw": e.raw, "shard_id": e.shard_id, "insertion_ts": e.insertion_ts}


def _poll_until(bus, count):
    """Polls until `count` events have arrived or the deadline passes, and
    returns the last response (both processes use it)."""
    end = time.monotonic() + DEADLINE_S
    while True:
        response = bus.poll(1000)
        if len(response) >= count or time.monotonic() > end:
            return response
        time.sleep(0.01)


def _responder_main():
    from zor import _zor

    settings = json.loads(sys.stdin.readline())
    _say({"state": "constructing"})
    try:
        bus = _zor.Zor(num_shards=2, zor_role="responder", **settings)
    except Exception as e:  # reported to the test, which judges it
        _say({"error": str(e), "type": type(e).__name__})
        return
    _say({"state": "ready"})
    for line in sys.stdin:
        command = json.loads(line)
        if command["cmd"] == "expect":
            response = _poll_until(bus, command["count"])
            after = bus.poll(1000, cursor=response.next_id) if response.next_id is not None else []
            _say({"events": [_event_record(e) for e in response], "after_cursor": len(after)})
        elif command["cmd"] == "send":
            for raw in command["events"]:
                bus.ingest_raw(raw)
            bus.flush()
            _say({"sent": len(command["events"])})
        elif command["cmd"] == "quit":
            break
    bus.shutdown()
    _say({"state": "closed"})


if __name__ == "__main__" and sys.argv[1:] == ["responder"]:
    _responder_main()
    sys.exit(0)


# ---- the test side -----------------------------------------------------------

def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _udp_port_bound(port):
    """True once some socket holds UDP `port` (Linux's socket table; true at
    once where there is none, leaving it to the handshake's retries)."""
    try:
        with open("/proc/net/udp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return True
    suffix = ":%04X" % port
    return any(row.split()[1].endswith(suffix) for row in rows if len(row.split()) > 1)


class Responder:
    """The responder child, its reports read by a thread into a queue."""

    def __init__(self, settings):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "responder"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.send(settings)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def report(self):
        # Longer than any wait of the child's own, which reports its misses.
        try:
            line = self.lines.get(timeout=2 * DEADLINE_S)
        except queue.Empty:
            line = None
        if line is None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            stderr = self.proc.stderr.read()
            self.close()
            pytest.fail(f"the responder stopped reporting; its stderr:\n{stderr}")
        return line

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send({"cmd": "quit"})
                self.proc.wait(timeout=DEADLINE_S)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        # The reader ends at the end of the child's output.
        self.reader.join(timeout=DEADLINE_S)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


def _start_pair(reliability, responder_psk, initiator_psk):
    """Starts the responder, waits until it holds its port, then builds the
    initiator. Returns the responder, the initiator's bus (or the error its
    constructor raised) and the initiator's port."""
    from zor import _zor

    keypair = _zor.generate_zor_keypair()
    responder_port, initiator_port = _free_udp_port(), _free_udp_port()
    responder = Responder({
        "zor_bind_addr": f"127.0.0.1:{responder_port}", "zor_peer_addr": f"127.0.0.1:{initiator_port}",
        "zor_psk": responder_psk, "zor_secret_key": keypair.secret_key, "zor_public_key": keypair.public_key,
        "zor_reliability": reliability,
    })
    assert responder.report() == {"state": "constructing"}
    end = time.monotonic() + DEADLINE_S
    while not _udp_port_bound(responder_port):
        if time.monotonic() > end or responder.proc.poll() is not None:
            responder.close()
            pytest.fail("the responder never bound its port")
        time.sleep(0.01)
    try:
        initiator = _zor.Zor(num_shards=2, zor_role="initiator", zor_bind_addr=f"127.0.0.1:{initiator_port}",
                             zor_peer_addr=f"127.0.0.1:{responder_port}", zor_psk=initiator_psk,
                             zor_peer_public_key=keypair.public_key, zor_reliability=reliability)
    except RuntimeError as e:
        return responder, e, initiator_port
    return responder, initiator, initiator_port


@pytest.mark.parametrize("reliability", ["none", "full"])
def test_events_cross_the_link_both_ways(reliability):
    psk = os.urandom(32).hex()
    responder, initiator, _ = _start_pair(reliability, psk, psk)
    try:
        assert not isinstance(initiator, Exception), str(initiator)
        assert responder.report() == {"state": "ready"}

        outbound = [json.dumps({"from": "initiator", "n": i}) for i in range(20)]
        for raw in outbound:
            initiator.ingest_raw(raw)
        initiator.flush()
        responder.send({"cmd": "expect", "count": len(outbound)})
        got = responder.report()
        assert sorted(e["raw"] for e in got["events"]) == sorted(outbound)
        assert len({e["id"] for e in got["events"]}) == len(outbound)
        assert all(re.fullmatch(r"\d+:\d+", e["id"]) for e in got["events"])
        # A consumer's cursor past everything returned leaves nothing to read.
        assert got["after_cursor"] == 0

        inbound = [json.dumps({"from": "responder", "n": i, "pad": "x" * 300}) for i in range(30)]
        responder.send({"cmd": "send", "events": inbound})
        assert responder.report() == {"sent": len(inbound)}
        response = _poll_until(initiator, len(inbound))
        # Only what the peer sent: the initiator's own events left the bus.
        assert sorted(e.raw for e in response) == sorted(inbound)
        assert [e.parse() for e in response if e.parse()["n"] == 7] == [json.loads(inbound[7])]
        assert initiator.stats().events_ingested == len(outbound)
    finally:
        if not isinstance(initiator, Exception):
            initiator.shutdown()
        responder.close()
    assert responder.proc.returncode == 0


def test_wrong_psk_fails_both_constructors_with_the_handshake_error():
    # Three handshake attempts of 5 s each on both sides: about 15 s.
    responder, initiator, initiator_port = _start_pair("none", os.urandom(32).hex(), os.urandom(32).hex())
    try:
        assert isinstance(initiator, RuntimeError), "the initiator connected with a wrong psk"
        assert str(initiator) == "connection error: handshake timeout"
        failure = responder.report()
        assert failure["type"] == "RuntimeError"
        m = re.fullmatch(r"connection error: handshake timeout \(last handshake datagram from "
                         r"\(127\.0\.0\.1:(\d+), (.+)\) did not decrypt \u2014 wrong PSK, wrong peer key, "
                         r"or another pairing's msg1\)", failure["error"])
        assert m, failure["error"]
        assert int(m.group(1)) == initiator_port
    finally:
        responder.close()
