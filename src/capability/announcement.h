// The signed capability announcement a node publishes about itself.
//
// It travels between nodes as compact JSON and is always re-encoded, never
// forwarded byte for byte. The writer is canonical: no whitespace, members in
// declared order, optional members left out when empty, byte strings as
// lowercase hex, tags sorted by text and metadata by key. So the text is a
// function of the record, and the signature covers the writer's output for
// the record the reader produced (with `signature` and `hop_count` left out),
// never the bytes as received: a relay may raise `hop_count` and re-encode
// without breaking the signature, and whitespace, member order, unknown
// members or hex letter case in a received text change nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/socket_addr.h"
#include "capability/capability_set.h"
#include "identity/entity.h"

namespace zor::capability {

inline constexpr uint32_t kDefaultAnnouncementTtlSecs = 300;
// A node relays an accepted announcement only while its hop count is below this.
inline constexpr uint8_t kMaxAnnouncementHops = 15;

using SubnetIdBytes = std::array<uint8_t, 16>;
using GroupIdBytes = std::array<uint8_t, 32>;

// An organisation's certificate naming the node; carried as its 156 bytes
// (all integers little-endian). Its checks belong to the organisation code.
struct OwnerCert {
  static constexpr size_t kWireSize = 156;
  static constexpr size_t kSignedSize = 92;  // bytes 0..91, the signing input without its domain tag

  std::array<uint8_t, 32> issuer{};   // the organisation's Ed25519 public key
  std::array<uint8_t, 32> subject{};  // the entity id the certificate names
  uint64_t not_before = 0;            // Unix seconds
  uint64_t not_after = 0;             // Unix seconds
  uint32_t generation = 0;
  uint64_t trailing = 0;  // covered by the signature
  std::array<uint8_t, 64> signature{};

  std::array<uint8_t, kWireSize> to_bytes() const;
  // nullopt unless exactly 156 bytes.
  static std::optional<OwnerCert> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const OwnerCert&, const OwnerCert&) = default;
};

enum class AnnouncementVerification : uint8_t { Verified, Unsigned, Invalid };

struct CapabilityAnnouncement {
  uint64_t node_id = 0;
  identity::EntityId entity_id;
  uint64_t version = 0;
  uint64_t timestamp_ns = 0;  // Unix ns; 0 when the clock reads before the epoch
  uint32_t ttl_secs = kDefaultAnnouncementTtlSecs;
  CapabilitySet capabilities;
  std::optional<identity::Signature> signature;  // not signed
  uint8_t hop_count = 0;                         // not signed
  std::optional<SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<SubnetIdBytes> allowed_subnets;
  std::vector<GroupIdBytes> allowed_groups;
  std::optional<OwnerCert> owner_cert;
  std::optional<std::array<uint8_t, 32>> noise_pubkey;
  std::optional<std::string> rtc_bootstrap;
  std::optional<SocketAddr> rtc_addr;
  std::optional<std::string> rtc_stun_addr;

  // The canonical JSON text.
  std::string serialize() const;
  // The bytes signed and verified: serialize() without `signature` and
  // `hop_count`.
  std::string signed_payload() const;
  // Signs the payload with the keypair and stores the signature. The keypair
  // must hold its secret (fatal otherwise). entity_id is not compared with
  // the keypair: a mismatch shows up as a failed verification.
  void sign(const identity::EntityKeypair& keypair);
  // Unsigned when there is no signature; Invalid when entity_id is not a
  // valid key or the strict Ed25519 check refuses the signature.
  AnnouncementVerification verify() const;

  // Reads the object form (unknown members skipped) or the array form (the
  // member values in declared order, at least the first six). The whole text
  // is refused on the first problem, with the reader's message.
  static Result<CapabilityAnnouncement, std::string> parse(std::string_view json);
  static Result<CapabilityAnnouncement, std::string> from_json(const nlohmann::ordered_json& value);

  friend bool operator==(const CapabilityAnnouncement&, const CapabilityAnnouncement&) = default;
};

// The decoders of the announcement's fixed-form members, one JSON value each
// (the reader above uses them; exposed for the dispatch path and tests).
// Failures are the reader's texts.
Result<std::optional<identity::Signature>, std::string> deserialize_signature(const nlohmann::ordered_json& v);
Result<std::optional<SocketAddr>, std::string> deserialize_socket_addr(const nlohmann::ordered_json& v);
Result<std::vector<uint64_t>, std::string> deserialize_node_id_list(const nlohmann::ordered_json& v);
Result<std::vector<SubnetIdBytes>, std::string> deserialize_subnet_id_list(const nlohmann::ordered_json& v);
Result<std::vector<GroupIdBytes>, std::string> deserialize_group_id_list(const nlohmann::ordered_json& v);
Result<GroupIdBytes, std::string> deserialize_id32_array(const nlohmann::ordered_json& v);

}  // namespace zor::capability
