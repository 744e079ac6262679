// OrgState: one component of a mesh node. Organisation admission and audience state.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/hash.h"
#include "base/sharded_map.h"
#include "base/swap_slot.h"
#include "mesh/authority/admission_floors.h"
#include "mesh/authority/node_authority.h"
#include "mesh/org/admission_replay.h"
#include "mesh/org/routing_worker.h"
#include "mesh/org/scoped_records.h"
#include "mesh/org/audiences.h"
#include "mesh/org/discovery_table.h"
#include "mesh/org/scoped_replay.h"
#include "mesh/org/provider_authority.h"

namespace zor::mesh {

// The organisation admission state's parts, defined with the admission path;
// the freshness check compares them by identity only.
struct OrgAdmissionInstall;
struct OrgAdmissionMember;

struct OrgState {
    // The adopted node authority, when the node has one; replaced whole.
    SwapSlot<const NodeAuthority> authority;
    // Whether announcements carry the owner certificate; set only with an
    // installed authority.
    std::atomic<bool> emit_owner_cert{false};
    // Advanced whenever what the node owns may have changed; sticks at all
    // ones (exhausted) instead of wrapping.
    std::atomic<std::uint64_t> ownership_counter{0};

    // The organisation admission state an admission decision captures.
    struct IdHash {
        std::size_t operator()(const std::array<std::uint8_t, 32>& k) const noexcept {
            return static_cast<std::size_t>(xxh3_64(std::span<const std::uint8_t>(k)));
        }
    };
    SwapSlot<const OrgAdmissionInstall> org_admission_slot;
    std::atomic<std::uint32_t> org_admission_epoch{0};
    ShardedMap<std::array<std::uint8_t, 32>, std::shared_ptr<const OrgAdmissionMember>, IdHash> org_admission_members{16};

    // Every admission proof this node accepted, until its expiry; built from
    // the node's validated AdmissionReplayConfig at construction and shared
    // with the services that admit organisation calls.
    std::shared_ptr<AdmissionReplayCache> replay;
    // The routing worker's shared state, and the router it drives: the
    // worker runs from the node's start when a router is installed by then.
    std::shared_ptr<OrgRoutingShared> routing = std::make_shared<OrgRoutingShared>();
    std::shared_ptr<OrgRouter> router;
    // The clocks and sleeps the worker uses; the real ones when unset.
    std::optional<OrgWorkerEnv> routing_env;

    // Grants the node's organisation issued whose audiences the node seals
    // records for, by grant id; replaced whole under the mutex, read by one
    // load.
    SwapSlot<const GrantAudienceMap> provider_grant_audiences;
    std::mutex provider_grant_audiences_mu;

    // The receiving side: grant audiences this node may open and their
    // leases, the discovery table of accepted records with its commit lock
    // and watch, the outcome counters, and the 0x0C04 replay table.
    std::shared_ptr<OrgAudiences> audiences = std::make_shared<OrgAudiences>();
    std::shared_ptr<OrgDiscoveryTable> discovery = std::make_shared<OrgDiscoveryTable>();
    std::shared_ptr<OrgDiscoveryNotifier> discovery_notifier = std::make_shared<OrgDiscoveryNotifier>();
    std::shared_ptr<ScopedAnnouncementStats> scoped_stats = std::make_shared<ScopedAnnouncementStats>();
    std::shared_ptr<ScopedReplayTable> scoped_replay = std::make_shared<ScopedReplayTable>();
    // The provider authority organisation-protected calls lease.
    std::shared_ptr<ProviderAuthority> provider_authority = std::make_shared<ProviderAuthority>();
    // Events the 0x0C04 arm dropped, by ScopedEventDrop.
    std::array<std::atomic<std::uint64_t>, 7> scoped_drops{};

    // ---- node authority installation (authority/install.cpp) ----
    // Serialises installs against bindings and snapshots; held across an
    // install's store locks, never across a signature check of a binding.
    std::mutex authority_install_lock;
    // The installed revocation store (the authority's, once installed).
    SwapSlot<RevocationStore> revocation;
    // Bumped by every install that changes the authority or the store;
    // sticks at all ones.
    std::atomic<std::uint64_t> authority_epoch{0};
    // This node's floor listener on the installed store; replaced (so the
    // old one unsubscribes) under authority_install_lock.
    RevocationSubscription store_subscription;
    // The authority watch: advanced, and every waiter woken, on each swap of
    // the installed authority or store.
    std::atomic<std::uint64_t> authority_version{0};
    rt::Notify authority_changed;
    // The (organisation, member) floors organisation admission reads.
    std::shared_ptr<AdmissionFloorTable> admission_floors = std::make_shared<AdmissionFloorTable>();
    // Run by validated_owner_snapshot between its two halves, with no lock
    // held; empty outside tests, which set it to move the installed
    // authority or store inside that window.
    std::function<void()> owner_snapshot_window_hook;
};

// What an admission decision captured before verifying a proof.
struct OrgAdmissionSnapshot {
    std::shared_ptr<const OrgAdmissionInstall> install;
    std::uint32_t epoch = 0;
    std::array<std::uint8_t, 32> key{};
    std::shared_ptr<const OrgAdmissionMember> member;  // null: absent
};

// Turns owner-certificate emission on; NotInstalled without an installed
// authority (nothing changes then). Advances the ownership counter.
Result<void, NodeAuthorityError> enable_owner_cert_emission(OrgState& org);

// Whether the captured state is still the node's, by object identity: the
// admission slot's object, the epoch's value, and the member of the
// captured key (absent then and now counts as the same).
bool admission_snapshot_is_current(const OrgAdmissionSnapshot& snapshot, const OrgState& org);

}  // namespace zor::mesh
