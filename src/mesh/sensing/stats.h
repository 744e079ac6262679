// SensingStats: the node's counters for the sensing paths. Every refusal on
// these paths is silent towards the sender and counted here; counters only
// ever grow (relaxed atomic increments, read for reports and tests).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace zor::mesh::sensing {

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

  static void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  static uint64_t get(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
};

}  // namespace zor::mesh::sensing
