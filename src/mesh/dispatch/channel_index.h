// ChannelHandlerIndex: the local consumers of channel events (above all the
// RPC serve loops and callers' reply channels), found by the 16-bit channel
// hint a packet header carries and then by the full 64-bit channel hash.
//
// A hint maps to the list of its registrations, in the order they were
// added; a list never holds two registrations of one channel hash, and a
// hint is in the map only while its list is not empty (a removal that
// empties a list drops the hint in the same critical section, so a lookup
// never meets an empty list). Registration ids come from one counter per
// index and are never reused; a refused add takes none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/sharded_map.h"

namespace zor::mesh {

// One event for a channel's handler.
struct ChannelEvent {
    Bytes event;
    uint64_t session_id = 0;
    uint64_t channel_hash = 0;  // the handler's channel
    uint64_t origin_hash = 0;   // the sending entity's, from the header
    uint64_t sender_node_id = 0;
    // On a reliable stream: the packet's credit, returned to its sender once
    // every holder let go. A handler that keeps it (with the event, until its
    // reader takes it) holds its sender back; most let it go at once.
    std::shared_ptr<const void> credit;
};

class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    // Runs on a receive loop: must not block.
    virtual void on_channel_event(ChannelEvent event) = 0;
};

struct ChannelRegistration {
    uint64_t channel_hash = 0;
    uint64_t id = 0;
    std::shared_ptr<ChannelHandler> handler;
};

class ChannelHandlerIndex {
public:
    explicit ChannelHandlerIndex(size_t shard_count) : hints_(shard_count) {}

    static uint16_t hint_of(uint64_t channel_hash) { return static_cast<uint16_t>(channel_hash); }

    // Registers `handler` for the channel; its new registration id, or
    // nothing (the handler reference dropped) when the channel already has one.
    std::optional<uint64_t> add(uint64_t channel_hash, std::shared_ptr<ChannelHandler> handler);
    // Removes the registration (hash, id); the handler it held, or null.
    std::shared_ptr<ChannelHandler> remove(uint64_t channel_hash, uint64_t id);
    // A copy of the hint's registrations; nothing when no channel of the
    // hint is registered.
    std::optional<std::vector<ChannelRegistration>> lookup(uint16_t hint) const;
    bool has_hint(uint16_t hint) const { return hints_.contains(hint); }
    // Whether the exact channel has a registration.
    bool serves(uint64_t channel_hash) const;

private:
    ShardedMap<uint16_t, std::vector<ChannelRegistration>> hints_;
    std::atomic<uint64_t> next_id_{0};
};

}  // namespace zor::mesh
