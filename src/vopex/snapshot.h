// StateSnapshot: the portable image of one daemon at one point of its causal
// chain, and its wire form "CDS1" version 2 (little-endian throughout):
//
//   0   4  magic "CDS1"            45  8  head_link.origin_hash
//   4   1  version 2               53  8  head_link.horizon_encoded
//   5  32  entity_id               61  8  head_link.sequence
//   37  8  through_seq             69  8  head_link.parent_hash
//   77  8  created_at_ns           85  4  S, then S state bytes
//   89+S     4  B, then B bindings bytes
//   93+S+B   1  envelope flag: 0 none, 1 the 209-byte envelope follows
//               (its own wire version byte 1, then 208 bytes)
//
// So a snapshot is exactly S + B + 94 bytes without an envelope and
// S + B + 303 with one. The horizon is held in memory only.
//
// A decoded snapshot is always well formed: head_link.sequence equals
// through_seq, and head_link.origin_hash is the origin hash of entity_id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "identity/entity.h"
#include "identity/envelope.h"
#include "mesh/dispatch/migration_message.h"

namespace zor::vopex {

inline constexpr uint8_t kSnapshotVersion = 2;
inline constexpr size_t kSnapshotFixedLen = 89;

// One link of a daemon's causal chain: origin_hash, horizon_encoded,
// sequence, parent_hash.
using CausalLink = mesh::CausalLink;

struct SnapshotError {
  // ExceedsWireFormat, the only failure: a length does not fit 32 bits.
  size_t state_len = 0;
  size_t bindings_len = 0;

  // "snapshot exceeds wire-format cap (state_len=.., bindings_len=.., max=u32::MAX)"
  std::string display() const;
  // "ExceedsWireFormat { state_len: .., bindings_len: .. }"
  std::string debug() const;
  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

struct StateSnapshot {
  identity::EntityId entity_id;
  uint64_t through_seq = 0;
  CausalLink head_link;
  uint64_t created_at_ns = 0;  // wall clock, nanoseconds since 1970
  Bytes state;                 // opaque
  Bytes bindings;              // opaque
  std::optional<identity::IdentityEnvelope> identity_envelope;
  // Origin hash -> highest sequence delivered from it; memory only.
  std::map<uint64_t, uint64_t> horizon;
  uint64_t horizon_advances = 0;  // saturating; memory only

  // The wire bytes, allocated once at their exact size.
  Result<std::vector<uint8_t>, SnapshotError> try_to_bytes() const;
  // The same for a record whose lengths are known to fit 32 bits (a
  // precondition: aborts otherwise).
  std::vector<uint8_t> to_bytes() const;
  // The record, or nothing for any malformed or inconsistent input.
  static std::optional<StateSnapshot> from_bytes(std::span<const uint8_t> bytes);

  // Field by field; state and bindings by content.
  friend bool operator==(const StateSnapshot& a, const StateSnapshot& b);
};

// Encoded size for the given lengths.
inline constexpr uint64_t snapshot_wire_len(uint64_t state_len, uint64_t bindings_len, bool envelope) {
  return state_len + bindings_len + (envelope ? 303 : 94);
}

}  // namespace zor::vopex
