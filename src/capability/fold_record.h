// The record the capability fold keeps per (class, publisher): what fold
// queries, tool listings and buckets read of an accepted announcement or
// capability envelope.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zor::capability {

// The capability fold's entry key. Entries built from a capability
// announcement have class 0.
struct CapabilityKey {
  uint64_t class_id = 0;
  uint64_t publisher = 0;
  friend bool operator==(const CapabilityKey&, const CapabilityKey&) = default;
};

struct CapabilityKeyHash {
  size_t operator()(const CapabilityKey& k) const noexcept {
    return std::hash<uint64_t>{}(k.class_id * 0x9e3779b97f4a7c15ULL ^ k.publisher);
  }
};

enum class EntryState : uint8_t { Idle = 0, Busy = 1, Reserved = 2, Faulty = 3 };

// "idle", "busy", "reserved", "faulty"; "unknown" for any other byte.
const char* entry_state_name(uint8_t state);

struct CapabilityFoldRecord {
  uint64_t class_id = 0;
  uint8_t state = 0;  // an EntryState value
  std::optional<std::string> region;
  std::vector<std::string> tags;  // tag texts, in the publisher's order

  friend bool operator==(const CapabilityFoldRecord&, const CapabilityFoldRecord&) = default;
};

}  // namespace zor::capability
