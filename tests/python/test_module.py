"""Module entry: registration order, exception types, constants, re-import,
the exit hook, and the class surface."""

import importlib
import inspect
import os
import subprocess
import sys

import pytest

import zor
from zor import _zor

# Everything registered so far, in registration order.
EXPECTED_ALL = [
    "Zor", "IngestResult", "StoredEvent", "PollResponse", "Stats", "ZorKeypair", "generate_zor_keypair",
    "ZorMesh", "StreamInbox", "StreamData", "ZorStream", "ZorStreamStats", "AsyncZorMesh", "AsyncZorStream", "BackpressureError", "NotConnectedError", "SessionSupersededError", "ChannelError", "ChannelAuthError",
    "PinsError",
    "channel_hash", "stream_id_from_label", "IdentityError", "TokenError", "GATEWAY_DELEGATION_CHANNEL",
    "OrgError", "OrgCredentialsError", "OrgDiscoveryError", "OrgAdmissionDeniedError", "OrgUnclassifiedError",
    "SubnetProvisionError",
    "PaymentRefused", "JournalOwnedElsewhere",
    "LanvikError", "ZorDbError", "VopexError",
    "RpcError", "RpcNoRouteError", "RpcTimeoutError", "RpcServerError", "RpcTransportError", "RpcCodecError",
    "RpcAppError", "RpcCancelledError", "RpcCapabilityDeniedError",
    "VAULTMERE_BLOB_TREE_SUPPORTED", "VAULTMERE_BLOB_CDC_SUPPORTED", "VAULTMERE_BLOB_ERASURE_SUPPORTED",
    "VAULTMERE_BLOB_BANDWIDTH_CLASS_SUPPORTED", "BlobError",
    "TransferError",
    "DaemonError", "MigrationError", "GroupError", "QuerdaError", "TavrikSdkError",
    "RegistryClientError", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
    "FoldQueryClientError", "UnknownFoldKind", "DeckSdkError",
]

EXCEPTION_BASES = {
    "ChannelAuthError": "ChannelError",
    "OrgCredentialsError": "OrgError", "OrgDiscoveryError": "OrgError",
    "OrgAdmissionDeniedError": "OrgError", "OrgUnclassifiedError": "OrgError",
    "RpcNoRouteError": "RpcError", "RpcTimeoutError": "RpcError", "RpcServerError": "RpcError",
    "RpcTransportError": "RpcError", "RpcCodecError": "RpcError", "RpcAppError": "RpcError",
    "RpcCancelledError": "RpcError", "RpcCapabilityDeniedError": "RpcError",
    "MigrationError": "DaemonError", "GroupError": "DaemonError",
    "UnknownTemplate": "RegistryClientError", "DuplicateGroupName": "RegistryClientError",
    "SpawnRejected": "RegistryClientError", "SpawnNotSupported": "RegistryClientError",
    "UnknownFoldKind": "FoldQueryClientError",
}


def exception_names():
    return [n for n in EXPECTED_ALL if isinstance(getattr(_zor, n), type) and issubclass(getattr(_zor, n), BaseException)]


def test_module_identity_and_all():
    assert _zor.__doc__ == "Zor Python module."
    assert _zor.__all__ == EXPECTED_ALL
    assert zor.__all__ == EXPECTED_ALL
    assert not hasattr(_zor, "_drain_blob_adapters")
    assert len(exception_names()) == 43


def test_the_shipped_module_has_no_test_hooks():
    import _zor_testing

    public = {n for n in dir(_zor) if not n.startswith("__")}
    assert public == set(EXPECTED_ALL) | {"PanicException"}
    hooks = {n for n in dir(_zor_testing) if not n.startswith("__")} - public
    assert {"hold_borrow", "run_on_runtime_thread", "dispatch"} <= hooks
    # Not merely unregistered: the hooks' code is not in the shipped object.
    with open(_zor.__file__, "rb") as f:
        image = f.read()
    assert b"hold_borrow" not in image and b"run_on_runtime_thread" not in image


def test_exception_types():
    for name in exception_names():
        exc = getattr(_zor, name)
        assert exc.__module__ == "_zor", name
        assert exc.__name__ == name
        assert exc.__doc__, name
        base = EXCEPTION_BASES.get(name)
        expected = getattr(_zor, base) if base else Exception
        assert exc.__bases__ == (expected,), name
    assert issubclass(_zor.PanicException, BaseException)
    assert not issubclass(_zor.PanicException, Exception)
    assert "PanicException" not in _zor.__all__


def test_stream_exception_docs():
    assert _zor.ChannelAuthError.__doc__ == (
        "Raised when a Subscribe / Unsubscribe is rejected because the publisher's ACL denied the subscriber. "
        "Subclass of `ChannelError`.")
    assert _zor.SessionSupersededError.__doc__.startswith(
        "Raised when the stream handle's session has been replaced by a successor incarnation of the same peer. "
        "The peer is connected")


def test_constants():
    assert _zor.GATEWAY_DELEGATION_CHANNEL == "zor.mcp.capability-invoke"
    assert _zor.VAULTMERE_BLOB_TREE_SUPPORTED == "vaultmere:blob-tree-supported"
    assert _zor.VAULTMERE_BLOB_CDC_SUPPORTED == "vaultmere:blob-cdc-supported"
    assert _zor.VAULTMERE_BLOB_ERASURE_SUPPORTED == "vaultmere:blob-erasure-supported"
    assert _zor.VAULTMERE_BLOB_BANDWIDTH_CLASS_SUPPORTED == "vaultmere:blob-bandwidth-class-supported"


def test_reimport_reuses_types():
    old = sys.modules.pop("zor._zor")
    try:
        fresh = importlib.import_module("zor._zor")
        assert fresh is not old
        assert fresh.__all__ == EXPECTED_ALL
        for name in EXPECTED_ALL:
            value = getattr(old, name)
            if isinstance(value, type):
                assert getattr(fresh, name) is value, name
    finally:
        sys.modules["zor._zor"] = old


def _run_python(code, env_extra=None):
    env = dict(os.environ)
    env.pop("ZOR_PY_TRACE_ATEXIT", None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def test_exit_hook_trace_line():
    traced = _run_python("import zor", {"ZOR_PY_TRACE_ATEXIT": ""})
    assert traced.returncode == 0, traced.stderr
    assert "zor.py: atexit blob-adapter drain — total=0 drained=0 missing=0\n" in traced.stderr
    quiet = _run_python("import zor")
    assert quiet.returncode == 0
    assert "atexit" not in quiet.stderr


def test_classes_are_closed():
    for cls in (_zor.StoredEvent, _zor.PollResponse, _zor.IngestResult, _zor.Stats, _zor.ZorKeypair):
        with pytest.raises(TypeError):
            cls()
    for cls in (_zor.Zor, _zor.StoredEvent):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert _zor.Zor.__module__ == "builtins"
    assert _zor.Zor.__doc__.startswith("High-performance event bus for Python.")


@pytest.mark.parametrize(
    "name, module",
    [("ZorMesh", "builtins"), ("ZorStream", "builtins"), ("ZorStreamStats", "builtins"),
     ("AsyncZorMesh", "_zor"), ("AsyncZorStream", "_zor"), ("StreamInbox", "_zor"), ("StreamData", "_zor")],
)
def test_mesh_class_modules(name, module):
    assert getattr(_zor, name).__module__ == module


def test_mesh_class_documentation():
    assert _zor.StreamData.__doc__ == (
        "One event from a :class:`StreamInbox`, with the peer whose\n"
        "session authenticated it \u2014 never a value the packet carries."
    )
    assert _zor.StreamInbox.__doc__.startswith("Every event on one stream, each with its authenticated sender \u2014\n")
    assert _zor.StreamInbox.__doc__.endswith("leaving a ``with`` block) stops it, and the stream's events go\nback to ``poll``.")
    doc = _zor.ZorMesh.__doc__
    assert doc.startswith(
        "A multi-peer mesh node for Python.\n\nManages encrypted connections to multiple peers over a single\n"
        "UDP socket with automatic failure detection and rerouting.\n\n"
        "Async equivalent: :class:`AsyncZorMesh` \u2014 same `MeshNode`,\nawaitable I/O methods."
    )
    assert "```python\nfrom zor import ZorMesh\n" in doc and "mesh.shutdown()\n```" in doc
    assert str(inspect.signature(_zor.ZorMesh)).startswith("(bind_addr, psk, heartbeat_interval_ms=None")


def test_text_signatures():
    assert str(inspect.signature(_zor.Zor.poll)) == "(self, /, limit, cursor=None, filter=None, ordering=None)"
    assert str(inspect.signature(_zor.Zor.__exit__)) == "(self, /, _exc_type=None, _exc_val=None, _exc_tb=None)"
    assert str(inspect.signature(_zor.Zor.flush)) == "(self, /)"
    params = list(inspect.signature(_zor.Zor).parameters)
    assert len(params) == 30
    assert params[0] == "num_shards" and params[-1] == "zor_packet_pool_size"


def test_keypair():
    a = _zor.generate_zor_keypair()
    b = _zor.generate_zor_keypair()
    assert a.public_key != b.public_key and a.secret_key != b.secret_key
    for key in (a.public_key, a.secret_key):
        assert len(key) == 64 and set(key) <= set("0123456789abcdef")
    assert repr(a) == f"ZorKeypair(public_key='{a.public_key[:8]}...', secret_key='[REDACTED]')"
    assert a.secret_key not in repr(a)
    with pytest.raises(AttributeError):
        a.public_key = "x"


def test_shared_error_values():
    import _zor_testing as zt

    with pytest.raises(zt.DaemonError) as e:
        zt.error("snapshot_decode")
    assert str(e.value) == "daemon: snapshot decode failed"
    assert e.value.args == ("daemon: snapshot decode failed",)
    with pytest.raises(zt.IdentityError) as e:
        zt.error("identity", "subnet: rule missing 'tag_prefix'")
    assert e.value.args == ("identity: subnet: rule missing 'tag_prefix'",)
