#!/usr/bin/env python3
"""Two event buses joined by the encrypted UDP link, on this machine.

Usage: bus_link.py

No server is needed: the events one bus ingests travel over an encrypted
UDP session (a Noise handshake with a pre-shared key) to the other bus,
where poll() returns them.

The link has two roles. The responder owns a static keypair and waits for
the handshake; the initiator knows the responder's address and public key
and starts it. Building a linked bus runs the whole handshake before the
constructor returns, so the two ends run in two processes: this script is
the initiator, and it starts itself again with the argument "responder" as
the other end.
"""

import json
import os
import socket
import subprocess
import sys
import time

from zor import Zor, generate_zor_keypair

EVENTS = [
    {"sensor": "boiler", "celsius": 71.5},
    {"sensor": "boiler", "celsius": 72.0},
    {"sensor": "attic", "celsius": 18.25},
    {"sensor": "cellar", "celsius": 11.0},
    {"sensor": "attic", "celsius": 18.5},
]
DEADLINE_S = 20.0


def responder():
    """The receiving end: builds its bus, reads what arrives, prints it."""
    # The settings, secret key included, come on stdin: a command line is
    # visible to every user of the machine.
    settings = json.loads(sys.stdin.readline())
    expected = settings.pop("expect")
    print("waiting for the initiator's handshake", flush=True)
    with Zor(num_shards=1, zor_role="responder", **settings) as bus:
        print("link up", flush=True)
        # Events arrive shortly after the initiator ingests them; poll until
        # they are all here (or give up at the deadline).
        deadline = time.monotonic() + DEADLINE_S
        response = bus.poll(100)
        while len(response) < expected and time.monotonic() < deadline:
            time.sleep(0.01)
            response = bus.poll(100)
        # An id is "<packet>:<index in the packet>", counted on this side.
        print(f"received {len(response)} of {expected} events:", flush=True)
        for event in response:
            reading = event.parse()
            print(f"  id={event.id}  {reading['sensor']:<7} {reading['celsius']:6.2f} C", flush=True)
        # A consumer moves its cursor past what it has read; the link then
        # lets go of those events.
        rest = bus.poll(100, cursor=response.next_id) if response.next_id else []
        print(f"after the cursor: {len(rest)} events", flush=True)
    return 0 if len(response) == expected else 1


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_port_bound(port):
    """Whether some socket holds UDP `port`, from Linux's socket table.
    Without that table, go ahead: the initiator repeats its first handshake
    message after 5 s if nobody was listening yet."""
    try:
        with open("/proc/net/udp") as f:
            rows = [row.split() for row in f.read().splitlines()[1:]]
    except OSError:
        return True
    return any(len(row) > 1 and row[1].endswith(":%04X" % port) for row in rows)


def main():
    # The responder's static keypair and the pre-shared key. In a real
    # deployment the public key and the psk are handed to the initiator's
    # operator; the secret key never leaves the responder.
    keypair = generate_zor_keypair()
    psk = os.urandom(32).hex()
    responder_port, initiator_port = free_udp_port(), free_udp_port()
    print(f"responder: 127.0.0.1:{responder_port}, public key {keypair.public_key[:16]}...")
    print(f"initiator: 127.0.0.1:{initiator_port}")

    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "responder"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    child.stdin.write(json.dumps({
        "zor_bind_addr": f"127.0.0.1:{responder_port}", "zor_peer_addr": f"127.0.0.1:{initiator_port}",
        "zor_psk": psk, "zor_secret_key": keypair.secret_key, "zor_public_key": keypair.public_key,
        "expect": len(EVENTS),
    }) + "\n")
    child.stdin.close()
    print(f"[responder] {child.stdout.readline().rstrip()}")

    # The responder binds its port inside its constructor; wait for that so
    # the first handshake message finds it.
    deadline = time.monotonic() + DEADLINE_S
    while not udp_port_bound(responder_port) and time.monotonic() < deadline and child.poll() is None:
        time.sleep(0.01)

    with Zor(num_shards=1, zor_role="initiator", zor_bind_addr=f"127.0.0.1:{initiator_port}",
             zor_peer_addr=f"127.0.0.1:{responder_port}", zor_psk=psk,
             zor_peer_public_key=keypair.public_key) as bus:
        print("[initiator] link up")
        for reading in EVENTS:
            bus.ingest(reading)
            print(f"[initiator] ingested {json.dumps(reading)}")
        # flush() hands what the bus holds to the link now rather than at the
        # next batch deadline.
        bus.flush()
        # What this bus sends is not stored here: its poll() would return
        # only what the responder sends back.
        for line in child.stdout:
            print(f"[responder] {line.rstrip()}")
        code = child.wait(timeout=DEADLINE_S)
    print(f"responder exited with status {code}")
    return code


if __name__ == "__main__":
    sys.exit(responder() if sys.argv[1:] == ["responder"] else main())
