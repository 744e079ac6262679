// Grant audiences this node may open (`bound_grant_audiences`), the lease
// table through which organisation client bindings share them, and the
// audience view's locked revalidation.
//
// Lock order: the lease table, then the install lock; the view takes the
// install lock, then its two further locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/swap_slot.h"
#include "mesh/org/discovery_table.h"
#include "mesh/org/scoped_records.h"

namespace zor::mesh {

// The bound set, replaced whole on every change.
struct BoundGrantAudiences {
    bool exhausted = false;  // the revision can no longer grow
    std::uint64_t revision = 0;
    GrantAudienceMap audiences;
};

// What the organisation call registry is told when an audience leaves.
struct AudienceRemoval {
    bool exhausted = false;
    std::uint64_t revision = 0;
    OrgId32 grant_id{};
    OrgId32 binding{};
};

struct AudienceLease {
    bool installed = false;  // this lease's binding installed the audience
    OrgId32 grant_id{};
    std::uint64_t install_id = 0;
    std::uint64_t count = 0;
};

class OrgAudiences {
public:
    OrgAudiences();

    std::shared_ptr<const BoundGrantAudiences> bound() const { return bound_.load(); }
    std::uint64_t revision() const;
    bool closed() const;
    void close();

    // Takes one lease on the audience of `grant_id` (the lease key). With no
    // lease yet: when the grant is not bound, `make` builds the audience,
    // which is installed with a fresh install id and a new revision (the
    // lease then owns its removal); when it is bound already, the lease
    // only counts. With a lease, its count grows. The install id of the
    // audience the lease stands for; none when `make` gave nothing.
    std::optional<std::uint64_t> take_audience_lease(const OrgId32& grant_id,
                                                     const std::function<std::shared_ptr<GrantAudience>()>& make);
    // Gives leases back in order; the last lease of an audience it installed
    // removes that audience, unless another installation replaced it since.
    void release_audience_leases(std::span<const OrgId32> keys);

    std::optional<AudienceLease> lease(const OrgId32& key) const;
    // The node's one counter of audience install ids (bound and provider
    // audiences alike), from 1.
    std::uint64_t allocate_install_id() { return next_install_id_.fetch_add(1) + 1; }
    // Told (under the lease table's lock) of every removal.
    void set_removal_listener(std::function<void(const AudienceRemoval&)> listener);

    // The install lock (`grant_audience_install_lock`).
    std::mutex& install_lock() { return install_mu_; }

private:
    friend class OrgAudienceView;
    // Publishes `next` with the next revision; install lock held.
    void replace_locked(GrantAudienceMap next, AudienceRemoval* removal);

    mutable std::mutex leases_mu_;
    std::map<OrgId32, AudienceLease> leases_;
    mutable std::mutex install_mu_;
    std::uint64_t revision_ = 0;  // install lock
    bool closed_ = false;         // install lock
    SwapSlot<const BoundGrantAudiences> bound_;
    std::atomic<std::uint64_t> next_install_id_{0};
    std::function<void(const AudienceRemoval&)> on_removed_;
};

// A guard holding the view's three locks while a commit that relied on an
// earlier reading runs.
class OrgAudienceCommitGuard {
public:
    std::array<std::uint64_t, 4> head() const { return head_; }

private:
    friend class OrgAudienceView;
    std::unique_lock<std::mutex> first_, second_, third_;
    std::shared_ptr<const void> floors_;
    std::array<std::uint64_t, 4> head_{};
};

class RevocationStore;

class OrgAudienceView {
public:
    OrgAudienceView(std::shared_ptr<OrgDiscoveryTable> table, std::shared_ptr<OrgAudiences> audiences,
                    std::function<std::shared_ptr<RevocationStore>()> store)
        : table_(std::move(table)), audiences_(std::move(audiences)), store_(std::move(store)) {}

    // The fingerprint of what a caller relies on for `keys`, read without
    // locks: discovery generation, install revision, floors identity,
    // poisoned flag, 0, n, then one value per key.
    std::vector<std::uint64_t> fingerprint(std::span<const AudienceKey> keys, std::uint64_t now) const;
    // The guard when the fingerprint computed under the locks equals
    // `expected`, the install state is open and the generation is not
    // exhausted; nothing otherwise.
    std::optional<OrgAudienceCommitGuard> lock_and_revalidate(std::span<const AudienceKey> keys,
                                                              std::span<const std::uint64_t> expected,
                                                              std::uint64_t now);
    // 2: install state closed or generation exhausted; 1: the store cannot
    // publish any more; 0 otherwise.
    int status() const;

    std::mutex& second_lock() { return second_mu_; }
    std::mutex& third_lock() { return third_mu_; }

private:
    std::vector<std::uint64_t> compute(std::span<const AudienceKey> keys, std::uint64_t now,
                                       std::shared_ptr<const void>* floors_out) const;

    std::shared_ptr<OrgDiscoveryTable> table_;
    std::shared_ptr<OrgAudiences> audiences_;
    std::function<std::shared_ptr<RevocationStore>()> store_;
    std::mutex second_mu_;
    std::mutex third_mu_;
};

}  // namespace zor::mesh
