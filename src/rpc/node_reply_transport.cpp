#include "rpc/node_reply_transport.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the send coroutines (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "channel/name.h"
#include "mesh/lifecycle.h"
#include "mesh/peer_identity.h"
#include "mesh/publish/publish.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zor::rpc {

namespace {

// The longest a reply waits for stream credit on the caller's session.
constexpr auto kReplyCreditWait = std::chrono::seconds(5);

// What a reply meets once the node's shutdown has ended its served calls.
constexpr const char* kRepliesClosed = "the node has shut down: no reply is sent";

class NodeReplyTransport final : public ReplyTransport {
public:
    explicit NodeReplyTransport(mesh::PublishParts parts) : parts_(std::move(parts)) {}

    rt::Task<Result<DirectOutcome, bus::AdapterError>> send_direct(std::uint64_t node, std::uint64_t routing_word,
                                                                   Bytes frame,
                                                                   std::optional<std::uint64_t> pinned) override {
        if (replies_closed()) co_return Err(bus::AdapterError::connection(kRepliesClosed));
        auto events = std::make_shared<const std::vector<Bytes>>(std::vector<Bytes>{std::move(frame)});
        // The hint is the low 16 bits of the reply channel's hash, which the
        // routing word keeps. Reliable: a stream's chunks and a response's
        // fragments must all arrive, in order, or the call stalls.
        // A reply waits for stream credit rather than being lost: a stream's
        // chunks come faster than one window drains. The wait is bounded
        // here and ends sooner when the call ends (its task is cancelled).
        mesh::PublishSend send{node,   routing_word, routing_word, mesh::PublishReliability::Reliable,
                               pinned, std::chrono::steady_clock::now() + kReplyCreditWait};
        auto sending = mesh::send_publish_packet(parts_, std::move(events), send);
        auto r = co_await std::move(sending);
        if (r) co_return DirectOutcome::Sent;
        if (r.error().no_session) co_return DirectOutcome::NoSession;
        co_return Err(std::move(r.error().error));
    }

    rt::Task<Result<void, bus::AdapterError>> publish(std::string channel, Bytes frame) override {
        if (replies_closed()) co_return Err(bus::AdapterError::connection(kRepliesClosed));
        auto name = channel::ChannelName::make(channel);
        if (!name) co_return Err(bus::AdapterError::connection("invalid reply channel name: " + channel));
        mesh::PublishConfig config{channel::ChannelKey(*name)};
        config.on_failure = mesh::OnFailure::Collect;  // the report is discarded: only a refusal as a whole fails
        config.reliability = mesh::PublishReliability::Reliable;
        auto publishing = mesh::publish(parts_, std::move(config), std::move(frame));
        auto r = co_await std::move(publishing);
        if (!r) co_return Err(std::move(r.error()));
        co_return Result<void, bus::AdapterError>{};
    }

    std::optional<std::uint64_t> node_of_origin(std::uint64_t origin) const override {
        if (!parts_.identities) return std::nullopt;
        return parts_.identities->entities.node_of_origin(origin);
    }

private:
    // Closed by the node's shutdown once its served calls ended (or by its
    // drop): no reply leaves a stopped node.
    bool replies_closed() const { return parts_.lifecycle && parts_.lifecycle->served()->replies_closed(); }

    mesh::PublishParts parts_;
};

}  // namespace

std::shared_ptr<ReplyTransport> node_reply_transport(const mesh::MeshNode& node) {
    return std::make_shared<NodeReplyTransport>(mesh::make_publish_parts(node));
}

}  // namespace zor::rpc
