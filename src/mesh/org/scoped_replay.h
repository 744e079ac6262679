// The relay side of organisation-scoped announcements (subprotocol 0x0C04):
// the event shape every node checks before it floods a record on, and the
// replay table that remembers which records it has seen.
//
// An event is `01` | hop count | the record's wire form (body version 1,
// signer, ...). The signature covers the record without the first two
// bytes, so a forwarding node raises the hop count without breaking it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "identity/org_scoped.h"

namespace zor::mesh {

inline constexpr std::size_t kScopedEventMinLen = 393;
inline constexpr std::size_t kScopedEventMaxLen = 6146;
inline constexpr std::uint8_t kScopedHopLimit = 15;
inline constexpr std::uint64_t kScopedReplayRememberSecs = 600;
inline constexpr std::uint64_t kScopedExpiryToleranceSecs = 300;
inline constexpr std::size_t kScopedReplayPerSender = 1024;
inline constexpr std::size_t kScopedReplayTotal = 8192;

// The replay key: signer, grant id (reserved), binding (audience
// commitment), version; compared in that order.
struct ScopedReplayKey {
    std::array<std::uint8_t, 32> signer{};
    std::array<std::uint8_t, 32> reserved{};
    std::array<std::uint8_t, 32> audience{};
    std::uint64_t version = 0;
    friend auto operator<=>(const ScopedReplayKey&, const ScopedReplayKey&) = default;
};

ScopedReplayKey scoped_replay_key(const identity::OrgScopedAnnouncement& record);

class ScopedReplayTable {
public:
    enum class Verdict : std::uint8_t { Ignored, Known, New };

    // Purges every entry whose expiry is not after `now`, then: a known key
    // improves its hop count (Known) or is Ignored; a new key is Ignored when
    // the sender holds 1,024 entries or the table 8,192, else inserted with
    // expiry now + 600 (New).
    Verdict admit(const ScopedReplayKey& key, std::uint64_t sender, std::uint8_t hop, std::uint64_t now);
    // Forgets a key (the opener asked to see the record again).
    void remove(const ScopedReplayKey& key);

    std::size_t size() const;
    std::size_t count_for(std::uint64_t sender) const;

private:
    struct Entry {
        std::uint64_t expiry = 0;
        std::uint64_t sender = 0;
        std::uint8_t hop = 0;
    };
    void erase_locked(std::map<ScopedReplayKey, Entry>::iterator it);

    mutable std::mutex mu_;
    std::map<ScopedReplayKey, Entry> entries_;
    std::map<std::uint64_t, std::size_t> per_sender_;
};

// What the arm does with one event.
struct ScopedEventOutcome {
    // The copy to flood on (hop raised by one), when the hop count is below
    // the limit and the record was New or Known.
    std::optional<std::vector<std::uint8_t>> forward;
    // The decoded record, for a New one only: the opener's.
    std::optional<identity::OrgScopedAnnouncement> open;
    ScopedReplayKey key;
};

// Why an event was dropped, for the arm's counters.
enum class ScopedEventDrop : std::uint8_t { None, NoSender, Shape, Signature, DirectCopy, Expired, Replay };

// Steps of the arm for one event, in order: a known sender, shape, the
// signature, a direct copy's signer deriving the sender's node id, the
// expiry with 300 s of tolerance, the replay table.
ScopedEventDrop check_scoped_event(std::span<const std::uint8_t> event, std::uint64_t sender, std::uint64_t now,
                                   ScopedReplayTable& replay, ScopedEventOutcome& out);

}  // namespace zor::mesh
