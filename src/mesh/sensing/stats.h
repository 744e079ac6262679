// SensingStats: the node's counters for the sensing paths. Every refusal on
// these paths is silent towards the sender and counted here; counters only
// ever grow (relaxed atomic increments, read for reports and tests).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace zor::mesh::sensing {

// One counter per rejection code of an organisation-audience attestation
// (the proof an organisation-bound interest carries), codes 13 to 19.
struct OrgAudienceCounters {
  std::array<std::atomic<uint64_t>, 7> rejected{};
  uint64_t count(uint8_t code) const { return rejected[code - 13].load(std::memory_order_relaxed); }
};

struct SensingStats {
  std::atomic<uint64_t> messages_rejected{0};     // dropped events, digest mismatches
  std::atomic<uint64_t> constraints_rejected{0};  // malformed or mismatched constraints
  std::atomic<uint64_t> origin_rejected{0};       // subject / origin mismatches
  std::atomic<uint64_t> register_unrouted{0};     // registrations with no provider
  std::atomic<uint64_t> interests_accepted{0};
  std::array<std::atomic<uint64_t>, 4> accepted_by_class{};
  std::atomic<uint64_t> attestation_context_missing{0};
  std::atomic<uint64_t> attestation_context_refused{0};
  std::atomic<uint64_t> forwards_throttled{0};  // forwards held back by the throttle
  std::atomic<uint64_t> interest_over_limit{0};   // a subscriber at its stream limit
  std::atomic<uint64_t> attestations_emitted{0};  // floor notices built at the origin
  std::atomic<uint64_t> attestations_signed{0};   // attestations the emission task signed
  std::atomic<uint64_t> wide_scope_interest{0};   // accepted at the origin, scope not Node/Nodes
  std::atomic<uint64_t> shared_stream{0};         // ... and the stream has several Peer subscribers
  std::atomic<uint64_t> org_interest_stale{0};    // organisation-bound interests refused
  std::atomic<uint64_t> continuity_conflicts{0};  // attestations the freshness guard did not take
  std::atomic<uint64_t> cancels_received{0};      // Cancel messages handled
  std::atomic<uint64_t> floor_notices_received{0};
  std::atomic<uint64_t> attestations_forwarded{0};  // relayed on to Peer subscribers
  std::atomic<uint64_t> forwards_sent{0};           // origin interests forwarded towards an origin
  std::atomic<uint64_t> plan_subject_mismatch{0};   // unbound plans for another audience's subject
  std::atomic<uint64_t> samples_unprovided{0};  // due streams whose name has no provider
  std::atomic<uint64_t> samples_discarded{0};   // samples of a provider replaced while sampled
  std::atomic<uint64_t> expectations_met{0};    // attestations taken for an audience expectation
  std::atomic<uint64_t> org_deliveries_sent{0};  // attestations sent to organisation-audience members
  std::atomic<uint64_t> org_members_refused{0};  // members not admitted (table full, zero interval or lease)
  OrgAudienceCounters org_audience;              // refused organisation-audience proofs, by code

  static void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static uint64_t get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
};

}  // namespace zor::mesh::sensing
