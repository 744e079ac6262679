# A reliable stream into an inbox whose reader pauses: the sender is held
# back by credit while nobody reads, and once the reader resumes every event
# arrives once, in order, none dropped.
import threading
import time

from test_mesh import pair


def test_a_paused_inbox_reader_loses_nothing():
    p, n, _ = pair()
    try:
        p.start()
        n.start()
        with p.open_stream_inbox(11, capacity=64) as inbox:
            # A window of 4,096 bytes holds about 260 of these events.
            s = n.open_stream(p.node_id, 11, reliability="reliable", window_bytes=4096)
            errors = []

            def send():
                try:
                    for i in range(0, 1000, 10):
                        n.send_with_retry(s, [str(k).encode() for k in range(i, i + 10)], max_retries=100_000)
                except Exception as e:  # reported by the main thread
                    errors.append(e)

            sender = threading.Thread(target=send)
            sender.start()
            time.sleep(3)  # the reader's pause (the scenario, not an oracle)
            assert sender.is_alive()  # held back by credit, not finished
            got = []
            while len(got) < 1000:
                d = inbox.recv(timeout_ms=60000)
                if d is None:
                    break
                got.append(d.payload)
            sender.join(120)
            assert not errors, errors
            assert got == [str(k).encode() for k in range(1000)]
            assert inbox.dropped == 0
    finally:
        p.shutdown()
        n.shutdown()
