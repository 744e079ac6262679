// The organisation-audience tables of the sensing layer and the small
// operations the organisation call planner shares with the inbound path:
// audience lease updates with their outcome counters, and binding slots.
//
// Three tables, each behind its own mutex, never two held at once:
// - active: the audiences a lease currently holds (owner, expiry stamp,
//   a shared record, a sequence and a flag byte);
// - pending: audiences waiting for their owner's confirmation, with an
//   index by (expiry stamp, sequence) so the oldest come first;
// - membership: the members of an audience and its revision.
// Every operation returns copies; shared records are cloned references.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zor::mesh::sensing {

// An audience (its 32-byte digest) as seen by one subscriber node.
struct OrgAudienceKey {
  std::array<std::uint8_t, 32> audience{};
  std::uint64_t subscriber = 0;
  friend auto operator<=>(const OrgAudienceKey&, const OrgAudienceKey&) = default;
};

// A wall-clock instant: unix seconds and nanoseconds, compared as a pair.
struct AudienceStamp {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const AudienceStamp&, const AudienceStamp&) = default;
};

struct ActiveAudience {
  AudienceStamp expires;
  std::shared_ptr<const void> record;  // what the lease holds; opaque here
  std::uint64_t owner = 0;
  std::uint64_t sequence = 0;
  std::uint8_t flags = 0;
};

struct PendingAudience {
  std::uint64_t owner = 0;
  AudienceStamp expires;
  std::uint64_t sequence = 0;
};

// A lease update: the owner's new expiry for an audience.
struct AudienceLeaseUpdate {
  OrgAudienceKey key;
  std::uint64_t owner = 0;
  AudienceStamp stamp;
};

// What an update did to an active entry; the counter index.
enum class AudienceUpdateOutcome : std::uint8_t {
  Extended = 0,    // the owner's later stamp replaced the expiry
  Stale = 1,       // the owner's stamp was not later: unchanged
  OtherOwner = 2,  // another owner's update: unchanged
};

struct OrgAudienceLeaseStats {
  std::array<std::atomic<std::uint64_t>, 3> outcomes{};  // by AudienceUpdateOutcome
  std::atomic<std::uint64_t> cancellations{0};           // updates that found no active entry
  std::uint64_t outcome(AudienceUpdateOutcome o) const {
    return outcomes[static_cast<std::size_t>(o)].load(std::memory_order_relaxed);
  }
};

class OrgAudienceTables {
 public:
  // ---- active ----
  void put_active(const OrgAudienceKey& key, ActiveAudience entry);
  std::optional<ActiveAudience> active_entry(const OrgAudienceKey& key) const;
  // The shorter form: the record and the expiry.
  std::optional<std::pair<std::shared_ptr<const void>, AudienceStamp>> active_record(const OrgAudienceKey& key) const;
  // Applies `update` to the key's active entry; none when there is no entry.
  std::optional<AudienceUpdateOutcome> apply_audience_update(const AudienceLeaseUpdate& update);

  // ---- pending ----
  // Replaces any pending entry of the key (and its index line).
  void put_pending(const OrgAudienceKey& key, PendingAudience entry);
  // Removes the key and its index line; the removed entry, or none.
  std::optional<PendingAudience> take_pending(const OrgAudienceKey& key);
  // The pending keys, oldest expiry first.
  std::vector<OrgAudienceKey> pending_by_time() const;
  // An update for a key with no active entry of that owner: drops the
  // pending entry only when the same owner holds it. The active table's
  // mutex is released before the pending table's is taken.
  void cancel_if_owner(const OrgAudienceKey& key, std::uint64_t owner);

  // ---- membership ----
  void put_members(const OrgAudienceKey& key, std::set<std::uint64_t> members, std::uint64_t revision);
  // The audience's revision when `member` belongs to it.
  std::optional<std::uint64_t> is_member(const OrgAudienceKey& key, std::uint64_t member) const;

  // An audience lease update: the active entry's outcome counted, or, with
  // no active entry, a cancellation of the owner's pending entry (counted).
  void apply_lease_update(const AudienceLeaseUpdate& update);
  // The owner gives the audience up: its active entry goes (another owner's
  // stays), else its pending entry. True when an active entry went.
  bool end_if_owner(const OrgAudienceKey& key, std::uint64_t owner);

  const OrgAudienceLeaseStats& stats() const { return stats_; }

 private:
  using TimeIndex = std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>;
  static TimeIndex index_of(const PendingAudience& p) { return {p.expires.secs, p.expires.nanos, p.sequence}; }
  // Drops the index line of `key` at `when` (several keys may share one); pending_mu_ held.
  void unindex(const TimeIndex& when, const OrgAudienceKey& key);

  mutable std::mutex active_mu_;
  std::map<OrgAudienceKey, ActiveAudience> active_;
  mutable std::mutex pending_mu_;
  std::map<OrgAudienceKey, PendingAudience> pending_;
  std::multimap<TimeIndex, OrgAudienceKey> pending_index_;
  mutable std::mutex members_mu_;
  std::map<OrgAudienceKey, std::pair<std::set<std::uint64_t>, std::uint64_t>> members_;
  OrgAudienceLeaseStats stats_;
};

// ---- binding slots ----

struct OrgBindingStats {
  std::atomic<std::uint64_t> refused{0};  // slots refused: ids exhausted
};

struct OrgBinding;
class OrgBindingSlots;

// A new binding with the next id; refusal kind `kBindingSlotsExhausted`
// (counted) once every id has been given out. The counter never wraps, so
// ids are never reused.
Result<OrgBinding, std::uint8_t> open_binding_slot(const std::shared_ptr<OrgBindingSlots>& slots,
                                                   std::shared_ptr<const void> node);

// The node's binding record: the one counter binding ids come from.
class OrgBindingSlots {
 public:
  explicit OrgBindingSlots(std::uint64_t issued = 0) : issued_(issued) {}
  std::shared_ptr<OrgBindingStats> stats() const { return stats_; }

 private:
  friend Result<OrgBinding, std::uint8_t> open_binding_slot(const std::shared_ptr<OrgBindingSlots>&,
                                                            std::shared_ptr<const void>);
  std::mutex mu_;
  std::uint64_t issued_;  // the last id given out; mu_
  std::shared_ptr<OrgBindingStats> stats_ = std::make_shared<OrgBindingStats>();
};

// One binding of the organisation call planner: its id, unique per node,
// and shares of the slot record and of the node that keep both alive.
struct OrgBinding {
  std::shared_ptr<OrgBindingSlots> slots;
  std::uint64_t id = 0;
  std::shared_ptr<const void> node;
};

// The refusal kind of an exhausted binding counter.
inline constexpr std::uint8_t kBindingSlotsExhausted = 2;

}  // namespace zor::mesh::sensing
