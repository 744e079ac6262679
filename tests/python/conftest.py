"""Shared fixtures: a real redis-server on a free loopback port, and helpers
that wait on a condition with a deadline instead of sleeping."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

DEADLINE_S = 20.0


def wait_until(condition, deadline_s=DEADLINE_S, what="condition"):
    """Polls `condition` until it is true; fails the test at the deadline.
    The deadline only bounds a hang; nothing relies on its length."""
    end = time.monotonic() + deadline_s
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


def settle(bus, count):
    """Flushes, then waits until the backend holds `count` events: flush
    bounds its own wait, so delivery may finish just after it returns."""
    bus.flush()
    wait_until(lambda: len(bus.poll(count + 100)) == count, what=f"{count} stored events")


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _encode(args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


class RedisServer:
    """A private redis-server process working in its own temporary directory,
    with persistence off."""

    def __init__(self):
        binary = os.environ.get("ZOR_REDIS_SERVER") or shutil.which("redis-server") or "/usr/bin/redis-server"
        if not os.access(binary, os.X_OK):
            raise RuntimeError("redis-server not found")
        self.dir = tempfile.mkdtemp(prefix="zor-py-redis-")
        last_error = None
        for _ in range(5):
            self.port = _free_port()
            self.proc = subprocess.Popen(
                [binary, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
                 "--save", "", "--appendonly", "no"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self._wait_ready()
                return
            except RuntimeError as e:
                last_error = e
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        raise RuntimeError(f"could not start redis-server: {last_error}")

    def _wait_ready(self):
        end = time.monotonic() + DEADLINE_S
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("redis-server exited")
            try:
                if self.command("PING") == b"+PONG":
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("redis-server did not answer PING")

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def command(self, *args):
        """Sends one command and returns the first line of the reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(_encode(args))
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data.split(b"\r\n", 1)[0]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def redis_server():
    server = RedisServer()
    yield server
    server.stop()


@pytest.fixture
def redis_bus(redis_server):
    """A two-shard bus over Redis with a prefix of its own, shut down after
    the test."""
    import zor

    prefix = "t" + uuid.uuid4().hex[:12]
    bus = zor.Zor(num_shards=2, redis_url=redis_server.url, redis_prefix=prefix)
    yield bus, prefix
    bus.shutdown()
