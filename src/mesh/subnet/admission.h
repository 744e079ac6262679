#pragma once
// The admitting side of subnet admission: challenges bound to a peer's
// session, the ordered checks of a presentation, identity pins and the
// admitted-members record, and release.
//
// Memory that unauthenticated peers can make the node hold is bounded: at
// most 4 pending challenges per peer and 4,096 peers with challenges (a
// sweep of challenges 30 s old or older runs only when that limit is met),
// and at most 4 admission messages of one peer in flight; the excess is
// dropped and counted (the sender's own retry handles it).
//
// Clocks are the caller's: `now` (monotonic) ages challenges, `wall_now`
// (Unix seconds) checks credentials.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/sharded_map.h"
#include "identity/subnet_grant.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/subnet/admission_message.h"
#include "mesh/subnet/authority_config.h"
#include "mesh/subnet/fact_door.h"
#include "mesh/subnet/floors.h"

namespace zor::mesh {

inline constexpr std::size_t kMaxPendingChallengesPerPeer = 4;
inline constexpr std::size_t kMaxPendingChallengePeers = 4096;
inline constexpr std::chrono::seconds kChallengeLifetime{30};
inline constexpr std::uint32_t kMaxAdmissionsInFlightPerPeer = 4;

struct PendingChallenge {
    std::array<std::uint8_t, 32> challenge{};
    std::uint64_t session_generation = 0;
    std::chrono::steady_clock::time_point issued;
};

class SubnetAdmission {
  public:
    using Clock = std::chrono::steady_clock;

    // `pins` is the node's one peer entity table (identity proofs and
    // signed announcements bind it too); a fresh table when none is given.
    explicit SubnetAdmission(std::size_t shard_count, std::shared_ptr<PeerEntities> pins = nullptr);

    // What one admission decision reads of the node.
    struct Context {
        identity::SubnetEntityId self{};  // this node's entity id: the verifier
        std::span<const SubnetAuthorityConfig> authorities;
        std::uint32_t topology_epoch = 0;
        const SubnetFloors* floors = nullptr;
        AdmittedMembers* members = nullptr;
        // The generation of the peer's current session; none without one.
        std::optional<std::uint64_t> session_generation;
        Clock::time_point now;
        std::uint64_t wall_now = 0;
    };

    // Takes one of the peer's 4 in-flight places; false (counted as a
    // drop) when all are taken. Every true is paired with end().
    bool try_begin(std::uint64_t peer);
    void end(std::uint64_t peer);
    std::uint64_t dropped_in_flight() const { return dropped_.load(std::memory_order_relaxed); }

    // The reply to a request (ChallengeRequest, Presentation, Release); none
    // for the answer types.
    std::optional<SubnetAdmissionMessage> handle(std::uint64_t peer, const SubnetAdmissionMessage& request,
                                                 const Context& ctx);

    std::size_t pending_peers() const { return pending_.len(); }
    std::size_t pending_for(std::uint64_t peer) const;
    std::optional<identity::SubnetEntityId> pin(std::uint64_t node_id) const;
    // Pins `node_id` to `entity` when it has no pin yet; false when it is
    // pinned to another entity.
    bool pin_identity(std::uint64_t node_id, const identity::SubnetEntityId& entity);
    std::optional<std::uint64_t> admitted_session(std::uint64_t node_id) const {
        return session_generations_.get(node_id);
    }

  private:
    struct IdHash {
        std::size_t operator()(std::uint64_t x) const noexcept {
            x ^= x >> 33;
            x *= 0xff51afd7ed558ccdULL;
            x ^= x >> 33;
            return static_cast<std::size_t>(x);
        }
    };

    AdmissionChallenge challenge(std::uint64_t peer, const Context& ctx, bool& refused);
    std::uint8_t present(std::uint64_t peer, const AdmissionPresentation& p, const Context& ctx);
    void sweep(Clock::time_point now);

    ShardedMap<std::uint64_t, std::vector<PendingChallenge>, IdHash> pending_;
    // The pin and the session-generation record change together.
    std::mutex pin_lock_;
    std::shared_ptr<PeerEntities> pins_;
    ShardedMap<std::uint64_t, std::uint64_t, IdHash> session_generations_;
    ShardedMap<std::uint64_t, std::uint32_t, IdHash> in_flight_;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace zor::mesh
