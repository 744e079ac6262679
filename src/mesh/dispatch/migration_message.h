// Migration messages: one step of moving a running daemon between nodes,
// carried one message per event of a kind-0x0500 packet. This is the one
// encoder and the one decoder of their bytes; the compute runtime and the
// node's dispatch both go through it.
//
// A message starts with its type byte; integers are little-endian; offsets
// count from the type byte:
//
//   type variant          fields                                         min bytes
//   0    TakeSnapshot     daemon_origin u64 @1, target_node u64 @9        17
//   1    SnapshotReady    daemon_origin @1, seq_through u64 @9,           29 + chunk
//                         chunk_index u32 @17, total_chunks u32 @21,
//                         chunk length u32 @25, chunk bytes @29
//   2    RestoreComplete  daemon_origin @1, restored_seq u64 @9           17
//   3    ReplayComplete   daemon_origin @1, replayed_seq u64 @9,          49
//                         target_head (CausalLink, 32 bytes) @17
//   4    CutoverNotify    daemon_origin @1, target_node u64 @9            17
//   5    CleanupComplete  daemon_origin @1                                9
//   6    MigrationFailed  daemon_origin @1, reason code u16 @9, body @11  11
//   7    BufferedEvents   daemon_origin @1, count u32 @9, events @13      13
//   8    ActivateTarget   daemon_origin @1                                9
//   9    ActivateAck      daemon_origin @1, replayed_seq u64 @9           17
//
// CausalLink: origin_hash, horizon_encoded, sequence, parent_hash (u64
// each). A buffered event: its link, payload length u32, the payload,
// received_at u64 (44 bytes with an empty payload). Failure reason bodies:
// codes 0, 1, 2, 4 none; 3 and 5 a u16 text length and UTF-8 bytes; 6 one
// byte of attempts. Bytes after the last field are ignored; the encoder
// writes none.
//
// The decoder takes untrusted bytes: it enforces the limits below, refuses
// with the exact texts of MigrationError::StateFailed, never reads past the
// input and reserves room for buffered events only after bounding their
// count by the bytes present.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace zor::mesh {

inline constexpr size_t MAX_SNAPSHOT_CHUNK_SIZE = 7000;
inline constexpr uint32_t MAX_TOTAL_CHUNKS = 700000;
inline constexpr size_t MAX_BUFFERED_EVENT_PAYLOAD = 7000;
inline constexpr uint64_t MAX_BUFFERED_EVENTS = 1000000;
inline constexpr size_t MIN_BUFFERED_EVENT_SIZE = 44;

// The orchestrator's view of a migration.
enum class MigrationPhase : uint8_t { Snapshot = 0, Transfer = 1, Restore = 2, Replay = 3, Cutover = 4, Complete = 5 };
std::string_view migration_phase_name(MigrationPhase p) noexcept;

// The failure of every migration operation. Display texts write node ids
// and origin hashes as "0x" and lower-case hex without leading zeros.
struct MigrationError {
  struct DaemonNotFound { uint64_t origin = 0; };        // "daemon {} not found"
  struct TargetUnavailable { uint64_t node = 0; };      // "target node {} unavailable"
  struct NoTargetAvailable {};                          // "no candidate node satisfies ..."
  struct StateFailed { std::string text; };             // "state operation failed: {}"
  struct AlreadyMigrating { uint64_t origin = 0; };     // "daemon {} already migrating"
  struct WrongPhase { MigrationPhase expected{}; MigrationPhase got{}; };
  struct SnapshotTooLarge { uint64_t size = 0; uint64_t max = 0; };
  struct BufferFull { uint64_t events = 0; uint64_t bytes = 0; };
  struct WrongPeer { uint64_t daemon_origin = 0; uint64_t from = 0; uint64_t expected = 0; };

  // Alternatives in tag order (0..8).
  std::variant<DaemonNotFound, TargetUnavailable, NoTargetAvailable, StateFailed, AlreadyMigrating, WrongPhase,
               SnapshotTooLarge, BufferFull, WrongPeer>
      v;

  static MigrationError state_failed(std::string text) { return {StateFailed{std::move(text)}}; }
  uint8_t tag() const noexcept { return static_cast<uint8_t>(v.index()); }
  // The StateFailed text, or null for the other variants.
  const std::string* state_failed_text() const noexcept;
  std::string display() const;
};

// The 32-byte link of a causal chain.
struct CausalLink {
  uint64_t origin_hash = 0;
  uint64_t horizon_encoded = 0;
  uint64_t sequence = 0;
  uint64_t parent_hash = 0;
  friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

struct CausalEvent {
  CausalLink link;
  Bytes payload;
  uint64_t received_at = 0;
  friend bool operator==(const CausalEvent&, const CausalEvent&) = default;
};

// The reason a MigrationFailed carries.
struct MigrationFailureReason {
  enum class Code : uint16_t {
    NotReady = 0,                 // "target runtime not ready yet"
    FactoryNotFound = 1,          // "no factory registered on target for this daemon"
    ComputeNotSupported = 2,      // "target does not run a compute runtime"
    StateFailed = 3,              // "state failed: {text}"
    AlreadyMigrating = 4,         // "daemon is already migrating"
    IdentityTransportFailed = 5,  // "identity envelope transport failed: {text}"
    NotReadyTimeout = 6,          // "source gave up after {attempts} NotReady retries"
  };
  Code code = Code::NotReady;
  std::string text;      // codes 3 and 5
  uint8_t attempts = 0;  // code 6

  std::string display() const;
  friend bool operator==(const MigrationFailureReason&, const MigrationFailureReason&) = default;
};

struct TakeSnapshot {
  uint64_t daemon_origin = 0;
  uint64_t target_node = 0;
  friend bool operator==(const TakeSnapshot&, const TakeSnapshot&) = default;
};
struct SnapshotReady {
  uint64_t daemon_origin = 0;
  uint64_t seq_through = 0;
  uint32_t chunk_index = 0;
  uint32_t total_chunks = 0;
  Bytes snapshot_bytes;
  friend bool operator==(const SnapshotReady&, const SnapshotReady&) = default;
};
struct RestoreComplete {
  uint64_t daemon_origin = 0;
  uint64_t restored_seq = 0;
  friend bool operator==(const RestoreComplete&, const RestoreComplete&) = default;
};
struct ReplayComplete {
  uint64_t daemon_origin = 0;
  uint64_t replayed_seq = 0;
  CausalLink target_head;
  friend bool operator==(const ReplayComplete&, const ReplayComplete&) = default;
};
struct CutoverNotify {
  uint64_t daemon_origin = 0;
  uint64_t target_node = 0;
  friend bool operator==(const CutoverNotify&, const CutoverNotify&) = default;
};
struct CleanupComplete {
  uint64_t daemon_origin = 0;
  friend bool operator==(const CleanupComplete&, const CleanupComplete&) = default;
};
struct MigrationFailed {
  uint64_t daemon_origin = 0;
  MigrationFailureReason reason;
  friend bool operator==(const MigrationFailed&, const MigrationFailed&) = default;
};
struct BufferedEvents {
  uint64_t daemon_origin = 0;
  std::vector<CausalEvent> events;
  friend bool operator==(const BufferedEvents&, const BufferedEvents&) = default;
};
struct ActivateTarget {
  uint64_t daemon_origin = 0;
  friend bool operator==(const ActivateTarget&, const ActivateTarget&) = default;
};
struct ActivateAck {
  uint64_t daemon_origin = 0;
  uint64_t replayed_seq = 0;
  friend bool operator==(const ActivateAck&, const ActivateAck&) = default;
};

struct MigrationMessage {
  // Alternatives in type-byte order (0..9).
  std::variant<TakeSnapshot, SnapshotReady, RestoreComplete, ReplayComplete, CutoverNotify, CleanupComplete,
               MigrationFailed, BufferedEvents, ActivateTarget, ActivateAck>
      v;

  uint8_t type() const noexcept { return static_cast<uint8_t>(v.index()); }
  uint64_t daemon_origin() const noexcept;

  // The layout above. Fails (StateFailed) with "{label} length {n} exceeds
  // u32::MAX" (labels "snapshot_bytes", "events", "event payload") or
  // "failure reason message length {n} exceeds u16::MAX". The decoder's
  // 7000-byte and count limits are not applied here.
  Result<Bytes, MigrationError> encode() const;

  // Checks, in order: "empty message"; "unknown message type: {type}";
  // "truncated {Variant}" ("truncated MigrationFailed header" for type 6);
  // then the variant's own checks (snapshot chunk bounds, failure reason,
  // buffered events). Copies the snapshot chunk, event payloads and reason
  // text out of `bytes`, so the receive buffer is not held.
  static Result<MigrationMessage, MigrationError> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const MigrationMessage&, const MigrationMessage&) = default;
};

// Reads a u16 length and that many UTF-8 bytes at bytes[pos], and moves
// `pos` past them. `label` names the field in the failure texts: "truncated
// {label} length prefix", "truncated {label} body", "{label} is not valid
// UTF-8: {utf-8 fault}".
Result<std::string, MigrationError> read_len_prefixed_string(std::span<const uint8_t> bytes, size_t& pos,
                                                             std::string_view label);

}  // namespace zor::mesh
