"""Events per second from one ZorMesh node to another through the Python
class, beside the C++ core doing the same on the same two nodes in the same
run (the reference: the same path with nothing of the binding in between).

Each batch is 64 events of 100 bytes on a reliable stream: ours calls
send_on_stream (a full window raises BackpressureError, answered by taking
what arrived and sending again) and poll_shard, keeping at most four batches
outstanding; the reference runs that loop in C++ (_zor_testing's
core_send_recv). Repetitions alternate in random order; each prints ours /
reference throughput, and the summary gives min/median/max of the ratios.

Usage: PYTHONPATH=<build>/python:<build>/python_testing python3 bench/mesh_python_bench.py [reps]
"""

import random
import statistics
import sys
import threading
import time

# The test suite's module holds the same classes as _zor (from the same
# sources) and the reference hook; its nodes are the ones the hook accepts.
import _zor_testing as _zor

BATCH = 64
EVENT_LEN = 100
BATCHES = 400
PSK = "42" * 32


def connected_pair():
    a, b = _zor.ZorMesh("127.0.0.1:0", PSK), _zor.ZorMesh("127.0.0.1:0", PSK)
    seen = {}
    t = threading.Thread(target=lambda: seen.update(addr=b.accept(a.node_id)))
    t.start()
    a.connect(b.local_addr, b.public_key, b.node_id)
    t.join()
    a.start()
    b.start()
    return a, b


def python_send_recv(a, b, stream_id):
    """Seconds for BATCHES batches through the Python class."""
    s = a.open_stream(b.node_id, stream_id, reliability="reliable")
    shard = b.shard_for_stream(stream_id)
    batch = [bytes([0x5A]) * EVENT_LEN] * BATCH
    in_flight = 0

    def drain(allowed):
        nonlocal in_flight
        last = time.monotonic()
        while in_flight > allowed:
            got = len(b.poll_shard(shard, 1000))
            if got:
                in_flight -= min(in_flight, got)
                last = time.monotonic()
            elif time.monotonic() - last > 2:
                raise RuntimeError("events lost")

    start = time.perf_counter()
    for _ in range(BATCHES):
        while True:
            try:
                a.send_on_stream(s, batch)
                break
            except _zor.BackpressureError:
                in_flight -= min(in_flight, len(b.poll_shard(shard, 1000)))
        in_flight += BATCH
        drain(4 * BATCH)
    drain(0)
    return time.perf_counter() - start


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    a, b = connected_pair()
    ratios, ours_rates, ref_rates = [], [], []
    events = BATCHES * BATCH
    try:
        # One warm-up of each, not counted.
        python_send_recv(a, b, 0)
        _zor.core_send_recv(a, b, 1, BATCHES, BATCH, EVENT_LEN)
        for _ in range(reps):
            runs = {}
            for side in random.sample(["ours", "ref"], 2):
                if side == "ours":
                    runs[side] = python_send_recv(a, b, 0)
                else:
                    runs[side] = _zor.core_send_recv(a, b, 1, BATCHES, BATCH, EVENT_LEN)
                    if runs[side] < 0:
                        raise RuntimeError("reference lost events")
            ours_rates.append(events / runs["ours"])
            ref_rates.append(events / runs["ref"])
            ratios.append(ours_rates[-1] / ref_rates[-1])
    finally:
        a.shutdown()
        b.shutdown()
    label = "Python send_on_stream -> poll_shard vs C++ core"
    print(f"{'case':<52}{'ours ev/s':>12}{'ref ev/s':>12}{'min':>7}{'median':>8}{'max':>7}")
    print(f"{label:<52}{statistics.median(ours_rates):>12.0f}{statistics.median(ref_rates):>12.0f}"
          f"{min(ratios):>7.2f}{statistics.median(ratios):>8.2f}{max(ratios):>7.2f}")


if __name__ == "__main__":
    main()
