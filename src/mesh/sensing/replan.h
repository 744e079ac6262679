// Fold-driven re-planning: after each folded capability announcement the
// node looks its registered interests up again over the fold (paced to one
// lookup per name every 100 ms), selects their serving nodes anew, releases
// the nodes no longer selected (a Cancel to each) and binds the new ones (an
// OriginInterest to each), handing the subscriptions the old serving nodes
// carried over to the new ones so subscribers see no gap.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mesh/sensing/node_ops.h"

namespace zor::mesh {
struct SensingProviderState;
}

namespace zor::mesh::sensing {

// One subscription handed over from a released or kept serving node: Peer
// subscribers merge per node, the other kinds per kind; the shorter period
// and the longer window (lease) win.
struct SensingRange {
  SensingSubscriber subscriber;
  Duration period;
  Duration window;
  Id32 audience{};
};
void merge_range(std::vector<SensingRange>& ranges, const SensingRange& r);

struct SensingReplanResult {
  struct Binding {
    SensingStreamKey key;
    SensingInterest interest;
    Duration interval;  // the stream's smallest live interval
    Duration lease;     // the longest window handed over
  };
  std::vector<SensingStreamKey> releases;
  std::vector<Binding> bindings;
  bool changed = false;
};

// Re-plans every registration of `name` against `candidates`. The caller
// holds the provider state's lock.
SensingReplanResult replan_after_lookup(SensingProviderState& p, const std::string& name,
                                        const std::vector<SensingCandidate>& candidates,
                                        const SensingTargetConfig& config, Instant now);

// Looks `name` up over the node's candidates and carries the re-plan out;
// true when an assignment changed.
bool lookup_interest(const SensingNode& n, const std::string& name, Instant now);

// The pacing of lookups per interest name: at most one immediate and one
// delayed lookup per 100 ms; swept of idle names past 4,096 entries.
class InterestLookupPacing {
 public:
  static constexpr Instant kGap = 100'000'000;  // 100 ms
  static constexpr size_t kSweepAbove = 4096;

  struct Decision {
    enum class Kind : uint8_t { RunNow, Skip, Delay };
    Kind kind = Kind::RunNow;
    uint64_t generation = 0;  // Delay
    Instant delay = 0;        // Delay, nanoseconds
  };
  Decision decide(const std::string& name, Instant now);
  // A delayed lookup falls due: true when it is still the pending one (its
  // entry then records `now` as the last run).
  bool take_delayed(const std::string& name, uint64_t generation, Instant now);
  size_t size() const;

 private:
  struct Entry {
    Instant last_run = 0;
    bool pending = false;
    uint64_t generation = 0;
    uint64_t counter = 0;
  };
  struct IdHash {
    size_t operator()(const Id32& id) const noexcept;
  };
  mutable std::mutex mu_;
  std::unordered_map<Id32, Entry, IdHash> entries_;
};

// Runs a delayed lookup after `delay` nanoseconds (the node spawns a task;
// tests record the call).
using DelayedLookupFn = std::function<void(std::string name, uint64_t generation, Instant delay)>;

// After a folded announcement: one lookup per distinct registered interest
// name, now or delayed by the pacing; bumps `sensing_changed` once when an
// immediate lookup changed something.
void schedule_interest_lookups(const SensingNode& n, InterestLookupPacing& pacing, const DelayedLookupFn& delayed,
                               Instant now);
// A capability announcement was folded on a node with sensing on: the
// watchers are woken, then the lookups scheduled.
void after_announcement_folded(const SensingNode& n, InterestLookupPacing& pacing, const DelayedLookupFn& delayed,
                               Instant now);
// The delayed lookup itself, when it is still the pending one.
void run_delayed_lookup(const SensingNode& n, InterestLookupPacing& pacing, const std::string& name,
                        uint64_t generation, Instant now);

}  // namespace zor::mesh::sensing
