// Channels from Python: the `ZorMesh` methods register_channel, publish,
// subscribe_channel and unsubscribe_channel (defined in mesh_channels.cpp,
// listed in the class's method table in mesh.cpp), and the pieces an
// awaitable twin shares with them: the argument readers, the report's dict
// and the one mapping of a channel failure to its exception.
#pragma once

#include "errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "binder.h"
#include "channel/name.h"
#include "mesh/publish/publish.h"

namespace zor::bus {
struct AdapterError;
}

namespace zor::py {

inline constexpr const char* kRegisterChannelDoc =
    "register_channel($self, name, *, visibility=None, reliable=None, require_token=None, token_roots=None, "
    "priority=None, max_rate_pps=None, publish_caps=None, subscribe_caps=None)\n--\n\n"
    "Register a channel on this node. Subscribers must pass the publisher-side\n"
    "access list built from this configuration before being added to the roster.\n\n"
    "Args:\n"
    "    name: The channel name.\n"
    "    visibility: 'subnet-local', 'parent-visible', 'exported' or 'global'\n"
    "        (default 'global').\n"
    "    reliable: The channel's default stream reliability.\n"
    "    require_token: Publishing and subscribing need a token chain rooted in\n"
    "        `token_roots`; without roots this fails every authorization closed.\n"
    "    token_roots: 32-byte entity ids that may issue the chain's root link;\n"
    "        giving them turns `require_token` on.\n"
    "    priority: 0-255, 0 = lowest.\n"
    "    max_rate_pps: Rate cap in packets per second.\n"
    "    publish_caps: Capability filter dict this node must satisfy to publish.\n"
    "    subscribe_caps: Capability filter dict a subscriber must satisfy\n"
    "        unless it presents a token.\n\n"
    "Raises:\n"
    "    ChannelError: invalid name or visibility.";
inline constexpr const char* kPublishDoc =
    "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
    "Publish one payload to every subscriber of `channel`.\n\n"
    "Returns a `PublishReport` dict:\n\n"
    "    {\"attempted\": int, \"delivered\": int,\n"
    "     \"errors\": [{\"node_id\": int, \"message\": str}, ...]}\n\n"
    "Args:\n"
    "    channel: The channel name.\n"
    "    payload: The payload, bytes.\n"
    "    reliability: 'reliable' or 'fire_and_forget' (default 'fire_and_forget').\n"
    "    on_failure: 'best_effort', 'fail_fast' or 'collect' (default 'best_effort').\n"
    "    max_inflight: The number of concurrent per-peer sends (default 32).";
inline constexpr const char* kSubscribeChannelDoc =
    "subscribe_channel($self, publisher_node_id, channel, token=None)\n--\n\n"
    "Ask `publisher_node_id` to add this node to `channel`'s\n"
    "subscriber set. Blocks until the publisher's `Ack`\n"
    "arrives or the membership-ack timeout elapses.\n\n"
    "Optional `token` is the serialized `PermissionToken`\n"
    "bytes (169 bytes) \u2014 attach it when the publisher sets\n"
    "`require_token=True` on the channel, or when the\n"
    "caller's caps don't satisfy `subscribe_caps` on their\n"
    "own.\n\n"
    "Raises:\n"
    "    ChannelAuthError: publisher rejected as unauthorized.\n"
    "    ChannelError: other rejection / transport failure.\n"
    "    TokenError: supplied `token` is malformed / bad signature.";
inline constexpr const char* kUnsubscribeChannelDoc =
    "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\n"
    "Mirror of `subscribe_channel`. Idempotent on the publisher\n"
    "side \u2014 unsubscribing a non-member returns `None`.";

PyObject* mesh_register_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_subscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_unsubscribe_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A rejection by the publisher ("membership request rejected: <reason>")
// becomes ChannelAuthError or ChannelError by its reason; every other
// failure ChannelError "channel: {display}".
PyErr channel_error_to_pyerr(const bus::AdapterError& e);

// {"attempted": n, "delivered": n, "errors": [{"node_id": id, "message":
// text}, ...]}, keys in that order.
PyResult<Ref> publish_report_to_py(const mesh::PublishReport& report);

// publish(channel, payload, *, reliability, on_failure, max_inflight):
// bound (`full_name` names the method in binding messages), converted (the
// payload stays a borrowed bytes object)...
struct PublishArgs {
  std::string channel;
  PyObject* payload = nullptr;
  std::optional<std::string> reliability, on_failure;
  std::optional<uint32_t> max_inflight;
};
PyResult<void> bind_publish(const char* full_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            Bound<5>& out);
PyResult<PublishArgs> publish_args(const Bound<5>& a);
// ...then validated into the node's request, the payload copied once.
struct PublishRequest {
  mesh::PublishConfig config;
  Bytes payload;
};
PyResult<PublishRequest> publish_request(const PublishArgs& a);

// (un)subscribe_channel(publisher_node_id, channel[, token]): bound,
// converted, then the name validated and the token's length checked.
struct MembershipArgs {
  uint64_t publisher = 0;
  std::string channel;
  std::optional<std::vector<uint8_t>> token;
};
PyResult<void> bind_membership(const char* full_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               bool subscribe, Bound<3>& out);
PyResult<MembershipArgs> membership_args(const Bound<3>& a);
struct MembershipRequest {
  uint64_t publisher = 0;
  channel::ChannelName channel;
  std::optional<std::vector<uint8_t>> token;  // 169 bytes when present
};
PyResult<MembershipRequest> membership_request(MembershipArgs a);

}  // namespace zor::py
