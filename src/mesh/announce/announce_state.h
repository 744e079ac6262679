// The node's own capability announcement: the state every build reads and
// writes, and the registries that feed its derived tags.
//
//   ServedServices     served zrpc services by name with their access class
//                      and a generation that advances with every change
//   OwnTools           the tools this node publishes itself, by tool id,
//                      with a cached snapshot (dropped on every change)
//   RegistryChange     a latest-value counter raised by both registries; the
//                      change loop re-announces after a burst of changes
//   LocalCapabilityState  the set of the latest build, its fingerprint and a
//                      store counter
//   AnnounceState      the announce lock, the caller's current set, the
//                      version counter, the last announcement and the pacing
//
// Lock order inside a build: the announce lock (an asynchronous semaphore,
// never a blocking wait), then one at a time: the current set, the tool
// registry, the NAT lock, the local capability state, the fold, the pacing
// mutex. No std::mutex here is held across a suspension point.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/swap_slot.h"
#include "capability/announcement.h"
#include "capability/capability_set.h"
#include "rt/sync.h"
#include "rt/watch.h"

namespace zor::mesh {

// Who may call a served zrpc service.
enum class ServiceAccess : uint8_t { Public = 0, SameOrg = 1, Granted = 2 };

// The result of one announce attempt.
enum class AnnounceOutcome : uint8_t {
    Sent = 0,      // handed to every session (single send failures are not reported)
    Deferred = 1,  // pacing held it back; one deferred broadcast is pending
    NotSent = 2,   // the stored announcement no longer matched the node: nothing sent
};
// "Sent", "Deferred", "NotSent".
std::string_view announce_outcome_name(AnnounceOutcome o);

// A counter with watchers: every raise wakes the change loop.
class RegistryChange {
public:
    RegistryChange() : tx_(rt::watch::channel<uint64_t>(0).first) {}
    void raise();
    rt::watch::Receiver<uint64_t> subscribe() const { return tx_.subscribe(); }

private:
    std::mutex mu_;
    uint64_t value_ = 0;  // guarded by mu_
    rt::watch::Sender<uint64_t> tx_;
};

class ServedServices {
public:
    explicit ServedServices(std::shared_ptr<RegistryChange> change) : change_(std::move(change)) {}
    // Adds or re-classes a service; the generation advances when anything changed.
    void serve(std::string name, ServiceAccess access);
    bool withdraw(std::string_view name);
    uint64_t generation() const;
    // Names of the services of one class, in name order.
    std::vector<std::string> with_access(ServiceAccess access) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, ServiceAccess, std::less<>> by_name_;  // guarded by mu_
    uint64_t generation_ = 0;                                    // guarded by mu_
    std::shared_ptr<RegistryChange> change_;
};

class OwnTools {
public:
    using Snapshot = std::shared_ptr<const std::vector<capability::ToolDescriptor>>;
    explicit OwnTools(std::shared_ptr<RegistryChange> change) : change_(std::move(change)) {}
    // Adds or replaces the tool of the descriptor's id.
    void publish(capability::ToolDescriptor tool);
    bool unpublish(std::string_view tool_id);
    // The tools in tool-id order; built once per change and shared.
    Snapshot snapshot() const;
    size_t count() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, capability::ToolDescriptor, std::less<>> by_id_;  // guarded by mu_
    mutable Snapshot cached_;                                               // guarded by mu_; null after a change
    std::shared_ptr<RegistryChange> change_;
};

class LocalCapabilityState {
public:
    // Stores the set of the latest build; the fingerprint is computed before
    // the lock is taken, the version counts stores.
    void store(capability::CapabilitySet set);
    std::optional<capability::CapabilitySet> set() const;
    uint64_t fingerprint() const;
    uint64_t version() const { return version_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mu_;
    std::optional<capability::CapabilitySet> set_;  // guarded by mu_
    uint64_t fingerprint_ = 0;                      // guarded by mu_
    std::atomic<uint64_t> version_{0};
};

// What the broadcast sends: immutable once stored. Organisation-scoped
// records ride along when the node has an owner certificate; until
// organisations exist there are none.
struct LastAnnouncement {
    capability::CapabilityAnnouncement record;  // the signed public record
    std::vector<Bytes> scoped_records;
    uint64_t service_generation = 0;  // the served-services generation the build read
    // The organisation objects the scoped records were built from (null
    // when none): replaced since, the records are not sent again.
    std::shared_ptr<const void> org_authority;
    std::shared_ptr<const void> org_grant_audiences;
};

// Pacing of broadcasts. Instants are monotonic nanoseconds.
struct AnnouncePacing {
    std::optional<uint64_t> last_sent;      // the last send-now decision
    uint64_t deferral_seq = 0;              // advanced per scheduled deferred broadcast
    uint64_t send_generation = 0;           // advanced per send-now decision
    uint64_t announced_service_generation = 0;  // highest generation a finished broadcast carried
    bool deferred_pending = false;
};

struct AnnounceState {
    // `version_seed`: where the version counter starts (the first build
    // takes seed + 1). The node seeds it from the wall clock in
    // microseconds, so a restarted node's versions stay above those its
    // peers remember from before the restart.
    explicit AnnounceState(uint64_t version_seed)
        : change(std::make_shared<RegistryChange>()),
          services(std::make_shared<ServedServices>(change)),
          tools(std::make_shared<OwnTools>(change)),
          version(version_seed) {}

    std::shared_ptr<RegistryChange> change;
    std::shared_ptr<ServedServices> services;
    std::shared_ptr<OwnTools> tools;

    rt::Semaphore lock{1};  // the announce lock
    mutable std::shared_mutex current_mu;
    std::optional<capability::CapabilitySet> current;  // guarded by current_mu: the caller's last set
    std::atomic<uint64_t> version;
    LocalCapabilityState local;
    SwapSlot<LastAnnouncement> last;
    std::mutex pacing_mu;
    AnnouncePacing pacing;  // guarded by pacing_mu
    // Builds (attempts past the lock) and broadcasts actually sent, for tests and stats.
    std::atomic<uint64_t> builds{0};
    std::atomic<uint64_t> broadcasts{0};
};

}  // namespace zor::mesh
