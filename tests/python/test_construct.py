"""Zor construction: defaults, the order of the checks and every message."""

import pytest

from zor import _zor

PSK = "ab" * 32
KEY = "cd" * 32
LINK = dict(zor_bind_addr="127.0.0.1:0", zor_peer_addr="127.0.0.1:9", zor_psk=PSK)
INITIATOR = dict(LINK, zor_role="initiator", zor_peer_public_key=KEY)


def test_defaults_and_repr():
    bus = _zor.Zor()
    try:
        assert repr(bus) == "Zor(active)"
        assert bus.num_shards() >= 1
    finally:
        bus.shutdown()
    assert repr(bus) == "Zor(shutdown)"
    positional = _zor.Zor(4)
    assert positional.num_shards() == 4
    positional.shutdown()
    for capacity in (1024, 2 ** 20):
        b = _zor.Zor(num_shards=1, ring_buffer_capacity=capacity)
        b.shutdown()


@pytest.mark.parametrize("kwargs, message", [
    (dict(num_shards=0), "invalid configuration: num_shards must be > 0"),
    (dict(ring_buffer_capacity=1000), "invalid configuration: ring_buffer_capacity must be a power of 2"),
    (dict(ring_buffer_capacity=512), "invalid configuration: ring_buffer_capacity must be >= 1024"),
    (dict(backpressure_mode="DropNewest"), "Invalid backpressure mode: DropNewest"),
    (dict(backpressure_mode="sample"), "Invalid backpressure mode: sample"),
    (dict(backpressure_mode=""), "Invalid backpressure mode: "),
    (dict(redis_url=""), "invalid configuration: redis adapter: redis url must be non-empty"),
    (dict(redis_url="redis://127.0.0.1:1", redis_pipeline_size=0),
     "invalid configuration: redis adapter: redis pipeline_size must be > 0"),
    (dict(redis_url="redis://127.0.0.1:1", redis_connect_timeout_ms=0),
     "invalid configuration: redis adapter: redis connect_timeout must be > 0"),
    (dict(redis_url="redis://127.0.0.1:1", redis_command_timeout_ms=0),
     "invalid configuration: redis adapter: redis command_timeout must be > 0"),
    (dict(num_shards=0, redis_url=""), "invalid configuration: num_shards must be > 0"),
    (dict(zor_bind_addr="localhost:9000"), "Invalid zor_bind_addr: invalid socket address syntax"),
    (dict(zor_bind_addr="127.0.0.1:9000"), "zor_peer_addr is required"),
    (dict(zor_bind_addr="[::1]:9000", zor_peer_addr="nope"), "Invalid zor_peer_addr: invalid socket address syntax"),
    (dict(zor_bind_addr="127.0.0.1:1", zor_peer_addr="127.0.0.1:2"), "zor_psk is required"),
    (dict(LINK, zor_psk="a" * 63), "Invalid zor_psk hex: Odd number of digits"),
    (dict(LINK, zor_psk="zz" + "a" * 62), "Invalid zor_psk hex: Invalid character 'z' at position 0"),
    (dict(LINK, zor_psk="a" * 62), "zor_psk must be exactly 32 bytes"),
    (dict(LINK), "zor_role is required"),
    (dict(LINK, zor_role="Initiator"), "Invalid zor_role: Initiator. Use 'initiator' or 'responder'"),
    (dict(LINK, zor_role="initiator"), "zor_peer_public_key is required for initiator"),
    (dict(LINK, zor_role="initiator", zor_peer_public_key="0"), "Invalid zor_peer_public_key hex: Odd number of digits"),
    (dict(LINK, zor_role="initiator", zor_peer_public_key="00"), "zor_peer_public_key must be exactly 32 bytes"),
    (dict(LINK, zor_role="responder"), "zor_secret_key is required for responder"),
    (dict(LINK, zor_role="responder", zor_secret_key="xyz"), "zor_public_key is required for responder"),
    (dict(LINK, zor_role="responder", zor_secret_key="xy", zor_public_key=KEY),
     "Invalid zor_secret_key hex: Invalid character 'x' at position 0"),
    (dict(LINK, zor_role="responder", zor_secret_key="00", zor_public_key=KEY),
     "zor_secret_key must be exactly 32 bytes"),
    (dict(LINK, zor_role="responder", zor_secret_key=KEY, zor_public_key="0g"),
     "Invalid zor_public_key hex: Invalid character 'g' at position 1"),
    (dict(LINK, zor_role="responder", zor_secret_key=KEY, zor_public_key="00"),
     "zor_public_key must be exactly 32 bytes"),
    (dict(INITIATOR, zor_reliability="Full"), "Invalid zor_reliability: Full. Use 'none', 'light', or 'full'"),
])
def test_value_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        _zor.Zor(**kwargs)
    assert str(e.value) == message


def test_jetstream_is_refused_only_when_it_selects_the_adapter():
    with pytest.raises(RuntimeError, match=r"^JetStream support not enabled\. "):
        _zor.Zor(jetstream_url="nats://127.0.0.1:4222")
    # Link options with a JetStream URL: JetStream is looked at first.
    with pytest.raises(RuntimeError, match=r"^JetStream support not enabled\. "):
        _zor.Zor(jetstream_url="nats://x", zor_bind_addr="bogus")


def test_unselected_adapter_options_are_ignored():
    for kwargs in (dict(redis_prefix="p", redis_pipeline_size=0), dict(zor_role="Nobody", zor_psk="zz")):
        bus = _zor.Zor(num_shards=1, **kwargs)
        bus.shutdown()


@pytest.mark.parametrize("kwargs, detail", [
    (dict(zor_heartbeat_interval_ms=0), "heartbeat_interval must be > 0"),
    (dict(zor_heartbeat_interval_ms=5), "heartbeat_interval 5ms is below the 10ms minimum"),
    (dict(zor_heartbeat_interval_ms=1500, zor_session_timeout_ms=1500),
     "session_timeout must be > heartbeat_interval"),
    (dict(zor_session_timeout_ms=0), "session_timeout must be > 0"),
    (dict(zor_packet_pool_size=0), "packet_pool_size must be > 0"),
    (dict(zor_packet_pool_size=16385), "packet_pool_size 16385 exceeds upper bound 16384"),
])
def test_link_settings_are_checked_when_the_bus_is_built(kwargs, detail):
    with pytest.raises(RuntimeError) as e:
        _zor.Zor(num_shards=1, **INITIATOR, **kwargs)
    assert str(e.value) == f"fatal error: invalid config: {detail}"


def test_redis_takes_precedence_over_other_adapters(redis_server):
    bus = _zor.Zor(num_shards=1, redis_url=redis_server.url, redis_prefix="precedence",
                   jetstream_url="nats://x", zor_bind_addr="127.0.0.1:1", zor_psk="not hex")
    try:
        assert bus.num_shards() == 1
    finally:
        bus.shutdown()


def test_unreachable_redis_fails_with_the_bus_error():
    with pytest.raises(RuntimeError) as e:
        _zor.Zor(num_shards=1, redis_url="redis://127.0.0.1:1/0", redis_connect_timeout_ms=2000)
    assert str(e.value).startswith(("connection error: ", "fatal error: "))
