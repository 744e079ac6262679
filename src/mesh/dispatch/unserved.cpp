#include "mesh/dispatch/unserved.h"

#include "base/endian.h"
#include "base/utf8.h"
#include "channel/name.h"
#include "mesh/dispatch/channel_index.h"
#include "wire/channel_key.h"

#include <algorithm>
#include <optional>

namespace zor::mesh {

namespace {

constexpr std::uint8_t kRequestKind = 0x10;

bool looks_like_request(const Bytes& e) { return e.size() >= 24 && e[0] == kRequestKind; }

// The service of an unserved REQUEST, or nothing.
std::optional<std::string> unserved_service(const Bytes& e, const ChannelHandlerIndex& index) {
    if (!looks_like_request(e) || e.size() <= 32) return std::nullopt;
    const std::size_t n = e[32];
    if (n == 0 || n > e.size() - 33) return std::nullopt;
    const auto name = e.span().subspan(33, n);
    if (!is_valid_utf8(name)) return std::nullopt;
    std::string service(reinterpret_cast<const char*>(name.data()), name.size());
    auto channel = channel::ChannelName::make(service + ".requests");
    if (!channel) return std::nullopt;
    const std::uint64_t hash = wire::channel_hash(channel->str());
    if (load_le<std::uint64_t>(e.data() + 24) != hash) return std::nullopt;
    if (index.serves(hash)) return std::nullopt;
    return service;
}

}  // namespace

std::vector<Bytes> answer_unserved_requests(std::vector<Bytes> events, const ChannelHandlerIndex& index,
                                            std::uint64_t sender, std::uint64_t origin, bool sender_throttled,
                                            const rt::Semaphore& permits, const UnservedReplyHook& hook) {
    if (!hook || std::none_of(events.begin(), events.end(), looks_like_request)) return events;
    std::vector<Bytes> kept;
    kept.reserve(events.size());
    for (Bytes& e : events) {
        std::optional<std::string> service;
        if (sender != 0 && !sender_throttled) service = unserved_service(e, index);
        if (service) {
            if (auto permit = permits.try_acquire(1)) {
                hook(UnservedRequest{std::move(*service), load_le<std::uint64_t>(e.data() + 12), sender, origin,
                                     std::move(*permit)});
                continue;
            }
        }
        kept.push_back(std::move(e));
    }
    return kept;
}

}  // namespace zor::mesh
