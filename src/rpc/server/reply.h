// Reply publishing: every frame a server sends back to a caller (except a
// large-response transfer's failure reply) leaves through `send_response`:
// the single-packet check (an oversized RESPONSE is replaced by an Internal
// one, any other oversized frame is refused), the reply channel's hash word
// inserted at offset 24, then delivery straight to the caller's node, or on
// the caller's reply channel when no session reaches it. A response fragment
// is bound to the session its transfer started on: it is never published on
// the channel.
//
// And the status replies the serve path makes up itself (status 9 with a
// bucket byte, status 8, status 1), addressed to the caller's reply channel
// "{service}.replies.{caller as 16 lowercase hex digits}".
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "bus/adapter.h"
#include "rpc/wire/message.h"
#include "rt/task.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zor::rpc {

inline constexpr std::string_view kSessionRetiredText = "RPC response session retired";

// One reply for the publisher (also the item of a service's reply queue).
struct ReplyJob {
    std::optional<std::uint64_t> target;  // the caller's node id, when known
    std::string channel;                  // the caller's validated reply channel name
    Bytes frame;                          // 24-byte event header + body, no hash word
    std::uint64_t caller = 0;             // the caller's origin hash (as in the channel name)
    std::uint64_t call_id = 0;
    std::uint64_t pinned_epoch = 0;  // fragments: the session they must go out on
    std::uint64_t channel_hash = 0;
    std::uint64_t routing_word = 0;  // channel hash | 1 << 48
};

// What the node offers the publisher.
class ReplyTransport {
public:
    virtual ~ReplyTransport() = default;
    enum class DirectOutcome : std::uint8_t { Sent, NoSession };
    // Sends `frame` over the node's session with `node` on the stream named
    // by `routing_word`; with `pinned_session`, only on a session of that
    // identity (a replaced or closed one fails with "RPC response session
    // retired").
    virtual rt::Task<Result<DirectOutcome, bus::AdapterError>> send_direct(std::uint64_t node, std::uint64_t routing_word,
                                                                           Bytes frame,
                                                                           std::optional<std::uint64_t> pinned_session) = 0;
    // Publishes on the channel to its subscribers; single-subscriber
    // failures are not errors.
    virtual rt::Task<Result<void, bus::AdapterError>> publish(std::string channel, Bytes frame) = 0;
    // The node id whose entity has this origin hash, among connected peers.
    virtual std::optional<std::uint64_t> node_of_origin(std::uint64_t origin) const = 0;
};

// The frame to send for `frame` (no hash word yet): itself when it fits with
// the hash word in 8,104 bytes; a RESPONSE over that replaced by an Internal
// response naming the size (its first 24 bytes kept); any other kind refused.
Result<Bytes, bus::AdapterError> check_reply_frame_size(Bytes frame);
// The frame with the 8-byte hash word at offset 24 (frames under 24 bytes as given).
Bytes insert_channel_hash(const Bytes& frame, std::uint64_t channel_hash);
// Whether a frame is a RESPONSE whose body decodes with a fragment header.
bool is_response_fragment(const Bytes& frame);

rt::Task<Result<void, bus::AdapterError>> send_response(std::shared_ptr<ReplyTransport> transport, ReplyJob job,
                                                        bool direct_only);

// ---- status replies ----

inline constexpr std::uint8_t kBucketRefused = 0;
inline constexpr std::uint8_t kBucketIdentity = 1;
inline constexpr std::uint8_t kBucketThrottled = 2;

std::string capability_denied_text(std::string_view service);   // "callee-side capability-auth gate denied zrpc:{}"
std::string service_not_served_text(std::string_view service);  // "no zrpc service {} is served on this node"

// The RESPONSE frame (24-byte header with this node's origin and the call
// id, then the response) and its job, addressed to "{service}.replies.{caller}".
// nullopt when that name is not a valid channel name (nothing is sent).
std::optional<ReplyJob> build_status_reply(std::string_view service, std::uint64_t local_origin,
                                           std::uint64_t caller, std::uint64_t call_id,
                                           std::optional<std::uint64_t> target, const RpcResponse& response);

// A response frame for a call (24-byte header, then the encoded response);
// the caller checked the response against the wire bounds.
Bytes build_response_frame(std::uint64_t local_origin, std::uint64_t call_id, const RpcResponse& response);

}  // namespace zor::rpc
