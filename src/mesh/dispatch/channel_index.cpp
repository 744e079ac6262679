#include "mesh/dispatch/channel_index.h"

#include <algorithm>

namespace zor::mesh {

std::optional<uint64_t> ChannelHandlerIndex::add(uint64_t channel_hash, std::shared_ptr<ChannelHandler> handler) {
    return hints_.entry(hint_of(channel_hash), [&](auto& e) -> std::optional<uint64_t> {
        auto& list = e.or_insert_with([] { return std::vector<ChannelRegistration>{}; });
        if (std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.channel_hash == channel_hash; })) {
            return std::nullopt;
        }
        const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
        list.push_back(ChannelRegistration{channel_hash, id, std::move(handler)});
        return id;
    });
}

std::shared_ptr<ChannelHandler> ChannelHandlerIndex::remove(uint64_t channel_hash, uint64_t id) {
    return hints_.entry(hint_of(channel_hash), [&](auto& e) -> std::shared_ptr<ChannelHandler> {
        if (!e.occupied()) return nullptr;
        auto& list = e.get();
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& r) { return r.channel_hash == channel_hash && r.id == id; });
        if (it == list.end()) return nullptr;
        auto handler = std::move(it->handler);
        list.erase(it);
        if (list.empty()) e.remove();
        return handler;
    });
}

std::optional<std::vector<ChannelRegistration>> ChannelHandlerIndex::lookup(uint16_t hint) const {
    return hints_.get(hint);
}

bool ChannelHandlerIndex::serves(uint64_t channel_hash) const {
    return hints_
        .read(hint_of(channel_hash),
              [&](const auto& list) {
                  return std::any_of(list.begin(), list.end(),
                                     [&](const auto& r) { return r.channel_hash == channel_hash; });
              })
        .value_or(false);
}

}  // namespace zor::mesh
