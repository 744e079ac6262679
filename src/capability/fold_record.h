// The record the capability fold keeps per (class, publisher): what fold
// queries, tool listings and buckets read of an accepted announcement or
// capability envelope.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/socket_addr.h"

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

// What the index files a peer's hardware under: present when the peer has a
// GPU or a non-zero memory figure.
struct CapabilityHardwareSummary {
  std::optional<std::string> gpu_vendor;  // vendor name; present exactly when a GPU is
  std::optional<uint32_t> memory_gb;
  std::optional<uint32_t> vram_gb;  // total over every GPU, saturating
  uint8_t gpu_count = 0;            // at most 255

  friend bool operator==(const CapabilityHardwareSummary&, const CapabilityHardwareSummary&) = default;
};

// The organisation binding of an entry whose owner certificate bound.
struct OwnerBinding {
  std::array<uint8_t, 32> org{};     // the organisation id
  std::array<uint8_t, 32> member{};  // the member entity id the certificate names
  uint32_t generation = 0;           // the certificate's generation

  friend bool operator==(const OwnerBinding&, const OwnerBinding&) = default;
};

// What an entry built from an announcement keeps of it besides its tags and
// hardware: its timestamp and the addressing and visibility fields, as
// announced.
struct AnnouncedFields {
  uint64_t timestamp_us = 0;  // the announcement's timestamp_ns / 1000
  std::optional<SocketAddr> reflex_addr;
  std::optional<SocketAddr> rtc_addr;
  std::optional<std::string> rtc_bootstrap;
  std::optional<std::string> rtc_stun_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<std::array<uint8_t, 16>> allowed_subnets;
  std::vector<std::array<uint8_t, 32>> allowed_groups;
  std::optional<std::array<uint8_t, 32>> noise_pubkey;

  friend bool operator==(const AnnouncedFields&, const AnnouncedFields&) = default;
};

struct CapabilityFoldRecord {
  uint64_t class_id = 0;  // the entry id; 0 for entries built from announcements
  uint8_t state = 0;      // an EntryState value (the entry's class byte)
  std::optional<std::string> region;
  std::vector<std::string> tags;  // tag texts, in the publisher's order
  std::optional<CapabilityHardwareSummary> hardware;
  std::optional<OwnerBinding> owner;
  bool org_owned = false;  // cleared by an ownership retraction
  // The announcement's metadata (tool schemas among it); empty for records
  // that did not come from an announcement.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Present for entries built from an announcement; never from a record.
  std::optional<AnnouncedFields> announced;

  friend bool operator==(const CapabilityFoldRecord&, const CapabilityFoldRecord&) = default;
};

}  // namespace zor::capability
