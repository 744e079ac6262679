// Sensing records and their wire forms.
//
// A sensing interest names a stream (`name`), which nodes may serve it
// (`scope`), how many of them (`cardinality`), constraints, two optional
// windows and a 32-byte `subject`. Nodes never compare interests field by
// field: they compare the interest id, a digest of a canonical byte form, so
// every order, width and de-duplication rule of the canonical forms below is
// part of the protocol.
//
// Two messages travel on the mesh packet layer:
//   0x0C02  SensingControl            interests and cancels
//   0x0C03  SignedSensingAttestation  an origin's signed statement on a stream
// both in the compact record encoding (base/compact.h), at most 4,096 bytes.
// Decoders are strict: unknown variants, over-long varints, bad option bytes,
// invalid UTF-8 in texts, fixed values of the wrong length and trailing bytes
// all refuse the whole message.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/compact.h"
#include "base/duration.h"
#include "base/error.h"
#include "capability/sensing_fields.h"
#include "identity/entity.h"
#include "mesh/sensing/stats.h"

namespace zor::mesh::sensing {

using Id32 = std::array<uint8_t, 32>;
using InterestId = Id32;
using SensingSignature = std::array<uint8_t, 64>;

// One scope type for the whole system: the capability layer's. Its kinds map
// as Everywhere = Any, Node, Nodes, Id32 = Group, Pairs = Labels.
using SensingScope = capability::SensingScope;

inline constexpr uint32_t kSensingControlSubprotocol = 0x0C02;
inline constexpr uint32_t kSensingControlStream = 0x0C02;
inline constexpr uint32_t kSensingAttestationSubprotocol = 0x0C03;
inline constexpr uint32_t kSensingAttestationLiveStream = 0x0C03;
inline constexpr uint32_t kSensingAttestationReplayStream = 0x10C03;
inline constexpr size_t kMaxSensingMessage = 4096;
inline constexpr size_t kMaxConstraintsBytes = 1024;
inline constexpr size_t kOrgAudienceProofSize = 156;

// How many serving nodes are chosen; `count` means something for Target and
// StrictTarget only (and is zero otherwise in records this node builds).
struct SensingCardinality {
  enum class Kind : uint8_t { Default = 0, Target = 1, All = 2, StrictTarget = 3 };
  Kind kind = Kind::Default;
  uint16_t count = 0;

  bool carries_count() const { return kind == Kind::Target || kind == Kind::StrictTarget; }
  friend bool operator==(const SensingCardinality&, const SensingCardinality&) = default;
};

using SensingConstraints = std::map<std::string, std::string>;  // ascending byte order of keys

struct SensingInterest {
  std::string name;
  std::optional<Duration> window_a;
  std::optional<Duration> window_b;
  SensingScope scope;
  SensingConstraints constraints;
  Id32 subject{};
  SensingCardinality cardinality;

  friend bool operator==(const SensingInterest&, const SensingInterest&) = default;
};

// ---- canonical forms and digests (all infallible) ----

// Nodes sorted ascending and de-duplicated, Labels sorted by (key, value) and
// de-duplicated; u32 counts and lengths, u64 ids, little-endian.
std::vector<uint8_t> sensing_scope_canonical_bytes(const SensingScope& scope);
bool sensing_scope_eq(const SensingScope& a, const SensingScope& b);
// u32 LE count, then per entry in key order: u32 LE key length, key, u32 LE
// value length, value. The empty map is 00 00 00 00.
std::vector<uint8_t> sensing_constraints_bytes(const SensingConstraints& c);
Id32 sensing_constraints_digest(const SensingConstraints& c);
InterestId sensing_interest_id(const SensingInterest& interest);
// An organisation's sensing audience (its commitment): BLAKE3 derive-key of
// its 32-byte id under the organisation audience context. The interests
// bound to that audience name it as their subject, organisation-bound plans
// are held under it, and a fleet root equal to it is refused. The one
// computation of this value: every user calls this.
Id32 org_audience_digest(const Id32& org_id);
// The stamped audience answer: the digest, then the 160-byte body unchanged.
std::array<uint8_t, 192> stamp_org_audience(std::span<const uint8_t, 160> body, const Id32& org_id);

// ---- attestations ----

// Tag 0..5; tag 1 carries a u16 (`value`, zero for other tags).
struct SensingEvent {
  uint8_t tag = 0;
  uint16_t value = 0;
  friend bool operator==(const SensingEvent&, const SensingEvent&) = default;
};
// The event and status every attestation this node makes itself carries.
inline constexpr SensingEvent kOwnAttestationEvent{5, 0};
inline constexpr uint8_t kOwnAttestationStatus = 2;

struct SensingAttestation {
  std::string name;
  Duration period;
  std::optional<Duration> window;
  InterestId interest_id{};
  uint64_t origin = 0;
  uint64_t epoch = 0;
  uint64_t revision = 0;
  uint64_t sequence = 0;
  Id32 subject{};
  SensingEvent event;
  uint8_t status = 0;
  friend bool operator==(const SensingAttestation&, const SensingAttestation&) = default;
};

struct SignedSensingAttestation {
  SensingAttestation body;
  SensingSignature signature{};
  friend bool operator==(const SignedSensingAttestation&, const SignedSensingAttestation&) = default;
};

// The 141 + name-length byte buffer that is digested (exposed for tests).
std::vector<uint8_t> sensing_attestation_digest_input(const SensingAttestation& a);
Id32 sensing_attestation_digest(const SensingAttestation& a);

struct SensingSignError {
  enum class Kind : uint8_t { OriginMismatch, Keypair };
  Kind kind = Kind::OriginMismatch;
  uint64_t attestation_origin = 0;  // OriginMismatch
  uint64_t keypair_node = 0;        // OriginMismatch
  identity::EntityError keypair{};            // Keypair
  std::string display() const;
};

Result<SignedSensingAttestation, SensingSignError> sign_sensing_attestation(const identity::EntityKeypair& keypair,
                                                                           const SensingAttestation& a);
// True when `signer` (the entity whose node id is the attestation's origin)
// signed the digest recomputed from the received fields.
bool verify_sensing_attestation(const SignedSensingAttestation& s, const identity::EntityId& signer);

// ---- control messages (0x0C02) ----

// The interest block as it travels: the constraints as received (their
// canonical form), with the sender's digest of them.
struct InterestBlock {
  std::string name;
  std::vector<uint8_t> constraints_bytes;
  Id32 constraints_digest{};
  std::optional<Duration> window_a;
  std::optional<Duration> window_b;
  SensingScope scope;
  SensingCardinality cardinality;
  friend bool operator==(const InterestBlock&, const InterestBlock&) = default;
};

// A subscriber registers an interest at a node of its fleet (variant 0).
struct SensingInterestMsg {
  InterestBlock interest;
  Id32 subject{};
  Duration interval;
  Duration lease;
  InterestId interest_id{};
  uint64_t subscriber = 0;  // must equal the sending peer
  friend bool operator==(const SensingInterestMsg&, const SensingInterestMsg&) = default;
};

// An interest travelling one hop towards `origin` (variant 1). On the wire a
// reserved byte 0x00 sits between the block and the subject.
struct OriginInterestMsg {
  uint64_t origin = 0;
  InterestBlock interest;
  Id32 subject{};
  InterestId interest_id{};
  Duration interval;
  Duration lease;
  friend bool operator==(const OriginInterestMsg&, const OriginInterestMsg&) = default;
};

struct CancelMsg {
  InterestId interest_id{};
  std::optional<uint64_t> origin;
  friend bool operator==(const CancelMsg&, const CancelMsg&) = default;
};

using OrgAudienceProofBytes = std::array<uint8_t, kOrgAudienceProofSize>;

struct OrgInterestMsg {
  SensingInterestMsg base;
  OrgAudienceProofBytes proof{};
  friend bool operator==(const OrgInterestMsg&, const OrgInterestMsg&) = default;
};

struct OrgOriginInterestMsg {
  OriginInterestMsg base;
  OrgAudienceProofBytes proof{};
  friend bool operator==(const OrgOriginInterestMsg&, const OrgOriginInterestMsg&) = default;
};

// Variant index = alternative index (0 Interest, 1 OriginInterest, 2 Cancel,
// 3 OrgInterest, 4 OrgOriginInterest).
using SensingControl = std::variant<SensingInterestMsg, OriginInterestMsg, CancelMsg, OrgInterestMsg, OrgOriginInterestMsg>;

struct SensingEncodeError {
  enum class Kind : uint8_t { TooLarge, Encode };
  Kind kind = Kind::TooLarge;
  size_t size = 0;  // TooLarge: the full encoded length
  friend bool operator==(const SensingEncodeError&, const SensingEncodeError&) = default;
};

struct SensingDecodeError {
  enum class Kind : uint8_t { Empty, TooLarge, Compact };
  Kind kind = Kind::Compact;
  CompactError compact{};
  friend bool operator==(const SensingDecodeError&, const SensingDecodeError&) = default;
};

Result<std::vector<uint8_t>, SensingEncodeError> encode_sensing_control(const SensingControl& m);
// Refuses empty payloads, payloads over 4,096 bytes, and every compact fault.
Result<SensingControl, SensingDecodeError> decode_sensing_control(std::span<const uint8_t> in);

Result<std::vector<uint8_t>, SensingEncodeError> encode_sensing_attestation(const SignedSensingAttestation& s);
Result<SignedSensingAttestation, SensingDecodeError> decode_sensing_attestation(std::span<const uint8_t> in);

// ---- interest records ----

// Numbered as callers and counters see them.
enum class RecordError : uint8_t {
  ConstraintsTooLong = 0,
  ConstraintsTruncated = 1,
  ConstraintsTrailing = 2,
  KeyOutOfOrder = 3,
  KeyRepeated = 4,
  NotUtf8 = 5,
  ConstraintsDigestMismatch = 6,
  NoInterest = 7,
  InterestIdMismatch = 10,
};

// Parses the constraints strictly (errors 0-5), without counting.
Result<SensingConstraints, RecordError> parse_sensing_constraints(std::span<const uint8_t> bytes);

// Validates the interest carried by a control message: strict constraints,
// then the carried constraints digest and interest id against ones
// recomputed here. Counts each refusal in `stats`.
Result<SensingInterest, RecordError> build_interest_record(const SensingControl& m, SensingStats& stats);

InterestBlock interest_block_of(const SensingInterest& interest);
SensingControl build_forward_message(const SensingInterest& interest, uint64_t origin, Duration interval,
                                     Duration lease);
SensingControl build_attested_forward_message(const SensingInterest& interest, uint64_t origin, Duration interval,
                                              Duration lease, const OrgAudienceProofBytes& proof);
SensingControl build_cancel_message(const InterestId& id, uint64_t origin);

}  // namespace zor::mesh::sensing
