"""Interpreter exit while daemon threads sit in blocking calls that released
the interpreter lock: the process ends cleanly, every time.

At finalisation CPython ends a thread that tries to take the lock back; a
thread coming back from one of our blocking calls must never meet that end
inside the library's frames (the process would abort). The child program
keeps daemon threads cycling through the blocking calls (stream inbox
receives, timed and untimed, stream sends, connect, accept) and leaves a
global whose finaliser sleeps, so threads wake while the interpreter is
already finalising."""

import os
import subprocess
import sys
import textwrap

from conftest import DEADLINE_S

CHILD = textwrap.dedent("""
    import socket
    import threading
    import time

    from zor import _zor

    PSK = "00" * 32

    def mesh():
        return _zor.ZorMesh("127.0.0.1:0", PSK)

    p, n, lonely = mesh(), mesh(), mesh()
    accepted = threading.Thread(target=lambda: p.accept(n.node_id))
    accepted.start()
    n.connect(p.local_addr, p.public_key, p.node_id)
    accepted.join()
    p.start()
    n.start()
    stream = n.open_stream(p.node_id, 5)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    silent_addr = "%s:%d" % silent.getsockname()

    def forever(call):
        def run():
            ready.wait()
            while True:
                try:
                    call()
                except Exception:
                    pass
        return run

    inboxes = [p.open_stream_inbox(5, capacity=4)] + [p.open_stream_inbox(100 + i) for i in range(3)]
    calls = [
        lambda: inboxes[0].recv(timeout_ms=1),
        lambda: inboxes[1].recv(),
        lambda: inboxes[2].recv(timeout_ms=1),
        lambda: inboxes[3].recv(timeout_ms=3),
        lambda: n.send_on_stream(stream, [b"x"]),
        lambda: n.send_with_retry(stream, [b"y"], max_retries=1),
        lambda: lonely.connect(silent_addr, "11" * 32, 7),
        lambda: lonely.accept(8),
    ]
    ready = threading.Event()
    for call in calls:
        threading.Thread(target=forever(call), daemon=True).start()
    ready.set()
    time.sleep(0.05)


    class SlowFinaliser:
        # Runs while the interpreter finalises; the sleep lets the cycling
        # threads come back from their calls meanwhile.
        def __del__(self):
            time.sleep(0.3)


    keep = SlowFinaliser()
    print("exiting", flush=True)
""")


def test_exit_with_daemon_threads_in_blocking_calls_is_clean():
    for run in range(20):
        done = subprocess.run([sys.executable, "-c", CHILD], env=os.environ.copy(), capture_output=True,
                              text=True, timeout=DEADLINE_S * 3)
        assert done.returncode == 0 and done.stdout == "exiting\n", (
            f"run {run}: exit code {done.returncode}\nstdout: {done.stdout}\nstderr: {done.stderr}")
