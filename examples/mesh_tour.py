#!/usr/bin/env python3
"""Two mesh nodes on this machine, driven from Python.

Usage: mesh_tour.py

Node A and node B each own a UDP socket on 127.0.0.1 and share a
pre-shared key. B connects to A (a Noise handshake over UDP); A accepts,
naming B's node id. Then B sends three events to A on a reliable stream,
which A reads from its inbox, and A publishes to a channel B subscribed to.

Exits 0 when every step did what it should.
"""

import os
import sys
import threading
import time

from zor import ZorMesh, channel_hash

DEADLINE_S = 20.0
STREAM_ID = 7
CHANNEL = "demo/news"


def say(text):
    print(f"[Python] {text}", flush=True)


def main():
    psk = os.urandom(32).hex()  # 64 hex digits, the same on every node
    with ZorMesh("127.0.0.1:0", psk) as a, ZorMesh("127.0.0.1:0", psk) as b:
        say(f"node A {a.node_id:#018x} listens on {a.local_addr}")
        say(f"node B {b.node_id:#018x} listens on {b.local_addr}")

        # accept() blocks until the named node's handshake arrives, so it runs
        # on a thread (it releases the interpreter lock while it waits).
        seen = {}

        def accept():
            try:
                seen["addr"] = a.accept(b.node_id)
            except Exception as e:  # told below, on the main thread
                seen["error"] = e

        acceptor = threading.Thread(target=accept)
        acceptor.start()
        b.connect(a.local_addr, a.public_key, a.node_id)
        acceptor.join()
        if "error" in seen:
            say(f"A's accept failed: {seen['error']}")
            return 1
        say(f"B connected to A; A accepted B, whose handshake came from {seen['addr']}")
        a.start()
        b.start()

        # The inbox exists before anything is sent on its stream id.
        with a.open_stream_inbox(STREAM_ID) as inbox:
            stream = b.open_stream(a.node_id, STREAM_ID, reliability="reliable")
            events = [b"hello", b"from", b"B"]
            b.send_blocking(stream, events)
            say(f"B sent {len(events)} events on reliable stream {STREAM_ID}")
            got = []
            while len(got) < len(events):
                item = inbox.recv(timeout_ms=int(DEADLINE_S * 1000))
                if item is None:
                    say("A's inbox stayed empty")
                    return 1
                got.append(item)
            for item in got:
                who = "B" if item.peer_node_id == b.node_id else hex(item.peer_node_id)
                say(f"A received {item.payload!r} from {who} on stream {item.stream_id}")
            b.close_stream(a.node_id, STREAM_ID)

        # A publishes to the channel; B asks A to be a subscriber.
        a.register_channel(CHANNEL)
        b.subscribe_channel(a.node_id, CHANNEL)
        say(f"B subscribed to A's channel {CHANNEL!r}")
        report = a.publish(CHANNEL, b"channel news", reliability="reliable")
        say(f"A published: {report['delivered']} of {report['attempted']} subscriber(s) reached")
        # Channel messages land in one of B's inbound shards: the one of the
        # channel's publish stream, (channel hash | 1 << 48) % shard count.
        shard = b.shard_for_stream(channel_hash(CHANNEL) | (1 << 48))
        deadline = time.monotonic() + DEADLINE_S
        news = []
        while not news and time.monotonic() < deadline:
            news = b.poll_shard(shard, 10)
            time.sleep(0.01)
        if not news:
            say("B's shard stayed empty")
            return 1
        say(f"B polled {news[0].raw!r} from shard {news[0].shard_id}")
    say("both nodes shut down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
