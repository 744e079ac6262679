"""Channels of the blocking mesh class: registration with its options and
capability filters, publish and its report, subscription requests and the
publisher's refusals, between two nodes over real UDP on 127.0.0.1; and the
subnet options of the constructor."""

import re

import pytest

from zor import _zor

from conftest import wait_until
from test_mesh import SHUT, new_mesh, notes, pair

ROOT = bytes(range(32))
HEX = "ab" * 32


def raises(exc, pattern, fn, *args, note=None, **kw):
    with pytest.raises(exc) as info:
        fn(*args, **kw)
    assert re.search(pattern, str(info.value)), str(info.value)
    if note is not None:
        assert any(f"'{note}'" in n for n in notes(info)), notes(info)
    return info.value


@pytest.fixture
def mesh():
    m = new_mesh()
    yield m
    m.shutdown()


# ---- register_channel

REGISTER_REFUSALS = [
    # (args, kw, exception, message pattern, parameter note)
    (("",), {}, _zor.ChannelError, r"^channel: invalid name: channel name is empty$", None),
    (("Upper",), {}, _zor.ChannelError, r"^channel: invalid name: ", None),
    ((b"a/b",), {}, TypeError, "", "name"),
    (("a/b",), dict(visibility="Global"), _zor.ChannelError,
     r'^channel: invalid visibility "Global" \(expected subnet-local \| parent-visible \| exported \| global\)$',
     None),
    (("a/b",), dict(visibility=""), _zor.ChannelError, r'^channel: invalid visibility "" ', None),
    (("a/b",), dict(visibility=3), TypeError, "", "visibility"),
    (("a/b",), dict(reliable=1), TypeError, "", "reliable"),
    (("a/b",), dict(require_token="yes"), TypeError, "", "require_token"),
    (("a/b",), dict(token_roots=[ROOT, bytes(31)]), _zor.ChannelError,
     r"^channel: token_roots entry must be 32 bytes, got 31$", None),
    (("a/b",), dict(token_roots="ab"), TypeError, "", "token_roots"),
    (("a/b",), dict(token_roots=["ab" * 16]), TypeError, "", "token_roots"),
    (("a/b",), dict(priority=256), OverflowError, "", "priority"),
    (("a/b",), dict(priority=-1), OverflowError, "", "priority"),
    (("a/b",), dict(max_rate_pps=2**32), OverflowError, "", "max_rate_pps"),
    (("a/b",), dict(publish_caps=[]), TypeError, "", "publish_caps"),
    (("a/b",), dict(subscribe_caps="x"), TypeError, "", "subscribe_caps"),
    # The filter dictionary's readers.
    (("a/b",), dict(publish_caps={"require_tags": "gpu"}), TypeError, "", "require_tags"),
    (("a/b",), dict(publish_caps={"require_models": [1]}), TypeError, "", "require_models"),
    (("a/b",), dict(publish_caps={"min_memory_gb": 2**32}), OverflowError,
     r"^number too large to fit in target type$", "min_memory_gb"),
    (("a/b",), dict(publish_caps={"min_vram_gb": -1}), OverflowError, "", "min_vram_gb"),
    (("a/b",), dict(publish_caps={"min_context_length": 1.5}), TypeError, "", "min_context_length"),
    (("a/b",), dict(publish_caps={"require_gpu": 1}), TypeError, "", "require_gpu"),
    (("a/b",), dict(publish_caps={"gpu_vendor": 5}), TypeError, "", "gpu_vendor"),
    (("a/b",), dict(subscribe_caps={"require_modalities": ["text", "Foo"]}), ValueError,
     r"^Invalid modality: foo\. Use one of: text, image, audio, video, code, embedding, tool-use$", None),
    (("a/b",), dict(subscribe_caps={"require_modalities": " text"}), TypeError, "", "require_modalities"),
    # Options are keyword-only.
    (("a/b", "global"), {}, TypeError, r"takes 1 positional arguments but 2 were given", None),
    ((), dict(visibility="global"), TypeError, r"missing 1 required", None),
    (("a/b",), dict(colour="red"), TypeError, r"unexpected keyword argument 'colour'", None),
    # Text that cannot be UTF-8 (a lone surrogate) is refused, never passed on.
    (("a/\udc80",), {}, UnicodeEncodeError, "", "name"),
]


@pytest.mark.parametrize("args, kw, exc, message, note", REGISTER_REFUSALS)
def test_register_channel_refusals(mesh, args, kw, exc, message, note):
    raises(exc, message, mesh.register_channel, *args, note=note, **kw)


def test_text_signatures(mesh):
    assert mesh.register_channel.__text_signature__ == (
        "($self, name, *, visibility=None, reliable=None, require_token=None, token_roots=None, priority=None, "
        "max_rate_pps=None, publish_caps=None, subscribe_caps=None)")
    assert mesh.publish.__text_signature__ == (
        "($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)")
    assert mesh.subscribe_channel.__text_signature__ == "($self, publisher_node_id, channel, token=None)"
    assert mesh.unsubscribe_channel.__text_signature__ == "($self, publisher_node_id, channel)"
    assert mesh.publish.__doc__.startswith("Publish one payload to every subscriber of `channel`.")
    assert mesh.unsubscribe_channel.__doc__ == (
        "Mirror of `subscribe_channel`. Idempotent on the publisher\n"
        "side \u2014 unsubscribing a non-member returns `None`.")


def test_register_channel_accepts_every_option_form_and_works_after_shutdown():
    m = new_mesh()
    assert m.register_channel(
        "a/b", visibility="subnet-local", reliable=True, require_token=False,
        token_roots=(ROOT, bytearray(32), list(range(32)), ROOT), priority=255, max_rate_pps=0,
        publish_caps={"require_tags": ("x",), "gpu_vendor": "NVIDIA", "min_vram_gb": 0, "require_gpu": False,
                      "require_modalities": ["IMAGE", "image", "Tool_Use", "tooluse"], "unknown": object()},
        subscribe_caps={"require_models": None, "min_memory_gb": True}) is None
    for v in ("subnet-local", "parent-visible", "exported", "global", None):
        m.register_channel("a/v", visibility=v)
    m.shutdown()
    assert m.register_channel("a/after") is None


# ---- publish

PUBLISH_REFUSALS = [
    ((1, b""), {}, TypeError, "", "channel"),
    (("a/b", "text"), {}, TypeError, "", "payload"),
    (("a/b", bytearray(b"x")), {}, TypeError, "", "payload"),
    (("a/b", memoryview(b"x")), {}, TypeError, "", "payload"),
    (("a/b", b""), dict(reliability=1), TypeError, "", "reliability"),
    (("a/b", b""), dict(on_failure=b"collect"), TypeError, "", "on_failure"),
    (("a/b", b""), dict(max_inflight=-1), OverflowError, "", "max_inflight"),
    (("a/b", b""), dict(max_inflight=2**32), OverflowError, "", "max_inflight"),
    (("a/b", b""), dict(max_inflight=1.0), TypeError, "", "max_inflight"),
    (("", b""), {}, _zor.ChannelError, r"^channel: invalid name: channel name is empty$", None),
    (("a/b", b""), dict(reliability="Reliable"), _zor.ChannelError, r'^channel: invalid reliability "Reliable"$', None),
    (("a/b", b""), dict(reliability='re"l\\'), _zor.ChannelError, r'^channel: invalid reliability "re\\"l\\\\"$', None),
    (("a/b", b""), dict(on_failure=""), _zor.ChannelError, r'^channel: invalid on_failure ""$', None),
    # reliability is judged before on_failure.
    (("a/b", b""), dict(on_failure="x", reliability="y"), _zor.ChannelError, r"invalid reliability", None),
    (("a/b", b"", "reliable"), {}, TypeError, r"takes 2 positional arguments but 3 were given", None),
    (("a/\udc80", b""), {}, UnicodeEncodeError, "", "channel"),
]


@pytest.mark.parametrize("args, kw, exc, message, note", PUBLISH_REFUSALS)
def test_publish_refusals(mesh, args, kw, exc, message, note):
    raises(exc, message, mesh.publish, *args, note=note, **kw)


def test_publish_without_subscribers_reports_nothing_attempted(mesh):
    # No subscriber: nothing is sent, so not even the size is judged.
    for kw in ({}, dict(reliability="reliable", on_failure="collect", max_inflight=0),
               dict(reliability=None, on_failure=None, max_inflight=None)):
        report = mesh.publish("a/b", b"x" * 9000, **kw)
        assert report == {"attempted": 0, "delivered": 0, "errors": []}
        assert list(report) == ["attempted", "delivered", "errors"]


def test_a_shut_down_node_refuses_before_judging_values(mesh):
    mesh.shutdown()
    raises(RuntimeError, f"^{SHUT}$", mesh.publish, "", b"")
    raises(RuntimeError, f"^{SHUT}$", mesh.subscribe_channel, 1, "Bad", b"short")
    raises(RuntimeError, f"^{SHUT}$", mesh.unsubscribe_channel, 1, "Bad")
    # Conversions still come first.
    raises(TypeError, "", mesh.subscribe_channel, "1", "a/b", note="publisher_node_id")
    raises(TypeError, "", mesh.publish, "a/b", "text", note="payload")


# ---- subscribe_channel and unsubscribe_channel

SUBSCRIBE_REFUSALS = [
    ((-1, "a/b"), {}, OverflowError, "", "publisher_node_id"),
    ((2**64, "a/b"), {}, OverflowError, "", "publisher_node_id"),
    (("7", "a/b"), {}, TypeError, "", "publisher_node_id"),
    ((7, b"a/b"), {}, TypeError, r"^'bytes' object is not an instance of 'str'$", "channel"),
    ((7, "a/b", bytearray(169)), {}, TypeError, r"^'bytearray' object is not an instance of 'bytes'$", "token"),
    ((7, "a/b", [0] * 169), {}, TypeError, "", "token"),
    ((7, "a/b", bytes(168)), {}, _zor.TokenError, r"^token: invalid_format$", None),
    ((7, "a/b", bytes(170)), {}, _zor.TokenError, r"^token: invalid_format$", None),
    ((7, "a/b", b""), {}, _zor.TokenError, r"^token: invalid_format$", None),
    # The name is judged before the token.
    ((7, "", bytes(3)), {}, _zor.ChannelError, r"^channel: invalid name: channel name is empty$", None),
    # No session: the node's failure at once, no waiting for an Ack.
    ((2**64 - 1, "a/b"), {}, _zor.ChannelError,
     r"^channel: connection error: no session to publisher 0xffffffffffffffff$", None),
    ((7, "a/b", bytes(169)), {}, _zor.ChannelError, r"^channel: connection error: ", None),
    ((7, "a/b"), dict(token=None, extra=1), TypeError, r"unexpected keyword argument 'extra'", None),
    ((7, "\ud800"), {}, UnicodeEncodeError, "", "channel"),
]


@pytest.mark.parametrize("args, kw, exc, message, note", SUBSCRIBE_REFUSALS)
def test_subscribe_refusals(mesh, args, kw, exc, message, note):
    raises(exc, message, mesh.subscribe_channel, *args, note=note, **kw)


def test_unsubscribe_has_no_token(mesh):
    raises(TypeError, r"takes 2 positional arguments but 3 were given", mesh.unsubscribe_channel, 7, "a/b", None)
    raises(_zor.ChannelError, r"^channel: invalid name: ", mesh.unsubscribe_channel, 7, "A")
    raises(_zor.ChannelError, r"^channel: connection error: no session to publisher 0x7$",
           mesh.unsubscribe_channel, 7, "a/b")


def test_channels_between_two_nodes():
    p, n, _ = pair()
    try:
        p.start()
        n.start()
        p.register_channel("t/news")
        p.register_channel("t/locked", require_token=True)
        p.register_channel("t/rooted", token_roots=[])
        p.register_channel("t/gpu", subscribe_caps={"require_gpu": True})
        p.register_channel("t/gated", publish_caps={"min_memory_gb": 1})
        # A given min_vram_gb, even 0, requires a GPU; require_gpu False
        # requires nothing.
        p.register_channel("t/vram0", subscribe_caps={"min_vram_gb": 0})
        p.register_channel("t/nogpu", subscribe_caps={"require_gpu": False, "require_tags": []})

        assert n.subscribe_channel(p.node_id, "t/news") is None
        assert n.subscribe_channel(p.node_id, "t/news", None) is None  # None is no token
        assert n.subscribe_channel(p.node_id, "t/nogpu") is None
        for channel in ("t/locked", "t/rooted", "t/gpu", "t/vram0"):
            e = raises(_zor.ChannelAuthError, r"^channel: unauthorized$", n.subscribe_channel, p.node_id, channel)
            assert isinstance(e, _zor.ChannelError)
        # Any 169 bytes go to the publisher, which judges them.
        raises(_zor.ChannelAuthError, r"^channel: unauthorized$",
               n.subscribe_channel, p.node_id, "t/locked", bytes([7]) * 169)
        raises(_zor.ChannelError, r"^channel: unknown channel$", n.subscribe_channel, p.node_id, "t/unknown")

        report = p.publish("t/news", b"news-1")
        assert report == {"attempted": 1, "delivered": 1, "errors": []}
        got = []
        wait_until(lambda: got.extend(n.poll(100)) or any(e.raw == "news-1" for e in got), what="the publication")

        # 8,104 bytes fit in one packet; one more fails for the subscriber.
        assert p.publish("t/news", b"x" * 8104)["delivered"] == 1
        report = p.publish("t/news", b"x" * 8105, on_failure="collect")
        assert report["attempted"] == 1 and report["delivered"] == 0
        assert [e["node_id"] for e in report["errors"]] == [n.node_id]
        assert re.fullmatch(r"connection error: publish payload of 8109 bytes exceeds the 8108-byte single-packet "
                            r"limit; nothing was sent", report["errors"][0]["message"])
        assert list(report["errors"][0]) == ["node_id", "message"]
        raises(_zor.ChannelError, rf"^channel: connection error: all 1 peers failed \(first: {hex(n.node_id)}: ",
               p.publish, "t/news", b"x" * 8105)
        report = p.publish("t/news", b"x" * 8105, on_failure="fail_fast", max_inflight=0)
        assert (report["attempted"], report["delivered"], len(report["errors"])) == (1, 0, 1)

        # The publisher's own check: it announced no capabilities.
        raises(_zor.ChannelError, r"^channel: connection error: channel: publish denied by channel ACL$",
               p.publish, "t/gated", b"x")

        assert n.unsubscribe_channel(p.node_id, "t/news") is None
        assert n.unsubscribe_channel(p.node_id, "t/news") is None  # not a member: still None
        assert p.publish("t/news", b"y")["attempted"] == 0
    finally:
        p.shutdown()
        n.shutdown()


def test_permissive_channels_admit_unregistered_names():
    p, n, _ = pair(permissive_channels=True)
    try:
        p.start()
        n.start()
        # Without the registry as access control any name is served, and
        # registrations land without effect.
        p.register_channel("t/locked", require_token=True)
        assert n.subscribe_channel(p.node_id, "t/anything") is None
        assert n.subscribe_channel(p.node_id, "t/locked") is None
        raises(_zor.ChannelError, r"^channel: unknown channel$", p.subscribe_channel, n.node_id, "t/anything")
    finally:
        p.shutdown()
        n.shutdown()


# ---- subnet options of the constructor

AUTH = {"authority_hex": HEX, "root_hexes": ["cd" * 32], "maximum_grant_lifetime_secs": 60}


def export(name="e", access="granted", authority=HEX, levels=(1, 2), epoch=3):
    return {"name": name, "access": access,
            "binding": {"subnet": {"authority_hex": authority, "path": {"levels": list(levels)}},
                        "topology_epoch": epoch}}


def with_(d, **kw):
    return {**d, **kw}


def without(d, key):
    return {k: v for k, v in d.items() if k != key}


def binding_without(key):
    e = export()
    e["binding"] = without(e["binding"], key)
    return e


def subnet_without(key):
    e = export()
    e["binding"]["subnet"] = without(e["binding"]["subnet"], key)
    return e


SUBNET_KINDS = [
    # (options, kind)
    (dict(subnet_attachment=[1, 2, 3, 4, 5]), "path_too_deep"),
    (dict(subnet_attachment=[256]), "invalid_path_level"),
    (dict(subnet_attachment=[300, 1, 1, 1, 1]), "invalid_path_level"),
    (dict(subnet_authorities=[with_(AUTH, authority_hex=HEX[:-1])]), "invalid_id_hex"),
    (dict(subnet_authorities=[with_(AUTH, authority_hex=HEX + "a")]), "invalid_id_hex"),
    (dict(subnet_authorities=[with_(AUTH, authority_hex="0x" + HEX[2:])]), "invalid_id_hex"),
    (dict(subnet_authorities=[with_(AUTH, root_hexes=["zz" * 32])]), "invalid_id_hex"),
    (dict(subnet_authorities=[AUTH, with_(AUTH, root_hexes=[])]), "duplicate_authority"),
    (dict(subnet_authorities=[with_(AUTH, root_hexes=[])]), "empty_authority_roots"),
    (dict(subnet_authorities=[with_(AUTH, root_hexes=["cd" * 32, "CD" * 32])]), "duplicate_authority_root"),
    (dict(subnet_authorities=[with_(AUTH, maximum_grant_lifetime_secs=0)]), "zero_grant_lifetime"),
    (dict(subnet_exports=[export(access="Granted")]), "invalid_access"),
    (dict(subnet_exports=[export(access="x", authority="nothex")]), "invalid_access"),
    (dict(subnet_exports=[export(access="x", levels=[300])]), "invalid_path_level"),
    (dict(subnet_exports=[export(authority="nothex")]), "invalid_id_hex"),
    (dict(subnet_exports=[export(levels=[1, 2, 3, 4, 5])]), "path_too_deep"),
    (dict(subnet_exports=[export("a"), export("a", access="sameOrg")]), "duplicate_export_name"),
    (dict(subnet_exports=[export("")]), "empty_export_name"),
]


@pytest.mark.parametrize("kw, kind", SUBNET_KINDS)
def test_subnet_option_kinds(kw, kind):
    e = raises(_zor.SubnetProvisionError, f"^subnet:{kind}$", new_mesh, **kw)
    assert e.kind == kind


def test_an_empty_export_name_loses_to_a_later_entry_fault():
    e = raises(_zor.SubnetProvisionError, "", new_mesh, subnet_exports=[export(""), export("b", access="no")])
    assert e.kind == "invalid_access"


SUBNET_REFUSALS = [
    (dict(subnet_authorities=[without(AUTH, "authority_hex")]), KeyError, "missing 'authority_hex'"),
    (dict(subnet_authorities=[without(AUTH, "root_hexes")]), KeyError, "missing 'root_hexes'"),
    (dict(subnet_authorities=[without(AUTH, "maximum_grant_lifetime_secs")]), KeyError,
     "missing 'maximum_grant_lifetime_secs'"),
    (dict(subnet_authorities=[with_(AUTH, root_hexes="cd" * 32)]), TypeError, "Can't extract `str` to `Vec`"),
    (dict(subnet_authorities=[with_(AUTH, root_hexes=[1])]), TypeError, None),
    (dict(subnet_authorities=[with_(AUTH, authority_hex=None)]), TypeError, None),
    (dict(subnet_authorities=[with_(AUTH, maximum_grant_lifetime_secs=-1)]), OverflowError, None),
    (dict(subnet_authorities=[["not", "a", "dict"]]), TypeError, "'list' object is not an instance of 'dict'"),
    (dict(subnet_attachment=[-1]), OverflowError, None),
    (dict(subnet_attachment="ab"), TypeError, None),
    (dict(subnet_control_channel=""), ValueError, "invalid subnet_control_channel: channel name is empty"),
    (dict(subnet_exports=[without(export(), "name")]), KeyError, "export missing 'name'"),
    (dict(subnet_exports=[without(export(), "access")]), KeyError, "export missing 'access'"),
    (dict(subnet_exports=[without(export(), "binding")]), KeyError, "export missing 'binding'"),
    (dict(subnet_exports=[binding_without("subnet")]), KeyError, "binding missing 'subnet'"),
    (dict(subnet_exports=[binding_without("topology_epoch")]), KeyError, "binding missing 'topology_epoch'"),
    (dict(subnet_exports=[subnet_without("authority_hex")]), KeyError, "subnet ref missing 'authority_hex'"),
    (dict(subnet_exports=[subnet_without("path")]), KeyError, "subnet ref missing 'path'"),
    (dict(subnet_exports=[with_(export(), binding=[])]), TypeError, None),
    (dict(subnet_exports=[export(epoch=2**32)]), OverflowError, "number too large to fit in target type"),
    (dict(subnet_exports=[export(levels="ab")]), TypeError, None),
    (dict(subnet_exports=[export(name=5)]), TypeError, None),
    (dict(subnet_exports=(export(),)), TypeError, None),
]


@pytest.mark.parametrize("kw, exc, text", SUBNET_REFUSALS)
def test_subnet_option_refusals(kw, exc, text):
    with pytest.raises(exc) as info:
        new_mesh(**kw)
    assert not isinstance(info.value, _zor.SubnetProvisionError)
    if text is not None:
        assert info.value.args[0] == text


def test_missing_path_levels():
    e = export()
    e["binding"]["subnet"]["path"] = {}
    with pytest.raises(KeyError) as info:
        new_mesh(subnet_exports=[e])
    assert info.value.args[0] == "subnet path missing 'levels'"


@pytest.mark.parametrize("kw", [
    dict(subnet_authorities=None, subnet_attachment=None, subnet_control_channel=None, subnet_exports=None),
    dict(subnet_attachment=[]),
    dict(subnet_attachment=(1, 2, 3, 4)),
    dict(subnet_authorities=[AUTH, with_(AUTH, authority_hex=HEX.upper().replace("AB", "AC"),
                                         root_hexes=["cd" * 32, "ef" * 32])]),
    dict(subnet_exports=[export("b", "same_org"), export("a", "sameOrg", levels=[]), export("c", "granted")]),
])
def test_subnet_options_accepted(kw):
    with new_mesh(**kw) as m:
        assert m.num_shards() == 4


# ---- the publisher's reasons and the borrow rule (through the test module)

REJECTIONS = [
    # (carried text, exception name, message)
    ("membership request rejected: Some(Unauthorized)", "ChannelAuthError", "channel: unauthorized"),
    ("membership request rejected: Some(IdentityNotEstablished)", "ChannelAuthError",
     "channel: identity not established for this session"),
    ("membership request rejected: Some(UnknownChannel)", "ChannelError", "channel: unknown channel"),
    ("membership request rejected: \u3000Some(RateLimited)\u00a0\n", "ChannelError", "channel: rate limited"),
    ("membership request rejected: Some(TooManyChannels)", "ChannelError", "channel: too many channels"),
    ("membership request rejected: None", "ChannelError", "channel: rejected (None)"),
    ("membership request rejected:  Some(Later) ", "ChannelError", "channel: rejected (Some(Later))"),
    ("membership request rejected: some(unauthorized)", "ChannelError", "channel: rejected (some(unauthorized))"),
    # One byte short of the prefix: an ordinary failure.
    ("membership request rejected:", "ChannelError", "channel: connection error: membership request rejected:"),
    ("no session to publisher 0x7", "ChannelError", "channel: connection error: no session to publisher 0x7"),
]


@pytest.mark.parametrize("text, name, message", REJECTIONS)
def test_channel_failures_map_to_their_exceptions(text, name, message):
    import _zor_testing as zt

    with pytest.raises(getattr(zt, name)) as info:
        zt.error("channel", text)
    assert str(info.value) == message
    assert type(info.value) is getattr(zt, name)
    with pytest.raises(zt.ChannelError, match=r"^channel: adapter is shut down$"):
        zt.error("channel_shut_down")


def test_channel_methods_refuse_an_exclusively_borrowed_object():
    import _zor_testing as zt

    m = zt.ZorMesh("127.0.0.1:0", "00" * 32)
    try:
        for call in (lambda: m.publish("a/b", b""), lambda: m.register_channel("a/b"),
                     lambda: m.subscribe_channel(1, "a/b"), lambda: m.unsubscribe_channel(1, "a/b")):
            with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
                zt.hold_borrow(m, True, call)
        # Binding failures come before the borrow.
        with pytest.raises(TypeError):
            zt.hold_borrow(m, True, lambda: m.publish("a/b"))
    finally:
        m.shutdown()
