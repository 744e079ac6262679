// Sync serving and catch-up between a channel's leader and a replica.
//
// The leader cuts a bounded batch of retained events out of its log
// (serve_sync_request); the replica appends a batch at exactly its own next
// sequence number or reports why not (apply_sync_response). Both sides see
// the log only through SyncLog, the few operations they need of a channel's
// file, each taking the file's state lock for its own duration.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rt/task.h"
#include "vopex/channel_id.h"
#include "vopex/error.h"

namespace zor::vopex {

// Largest framed size of one served event; also the default and the ceiling
// of a request's byte limit.
inline constexpr uint64_t kSyncHardCeiling = 64ull << 20;
// Byte limit of a background request (sync mode 1).
inline constexpr uint64_t kSyncBackgroundCap = 4ull << 20;
// Added to each payload length when sizes are summed.
inline constexpr uint64_t kSyncFramingPerEvent = 12;

// "ChannelId(<64 lowercase hex digits>)".
std::string channel_id_debug(const ChannelId& id);

// The sync notice codes a serving refusal carries.
inline constexpr uint8_t kSyncNoticeBelowRetained = 2;
inline constexpr uint8_t kSyncNoticeChannelMismatch = 4;

struct SyncRequest {
  ChannelId channel_id{};
  uint64_t since_seq = 0;
  uint64_t token = 0;
  // 0 or above the hard ceiling: the hard ceiling.
  uint32_t max_bytes = 0;
  uint8_t sync_mode = 0;
};

struct SyncEvent {
  uint64_t seq = 0;
  Bytes payload;  // shared with the file's segment, never copied
};

struct SyncResponse {
  std::vector<SyncEvent> events;
  ChannelId channel_id{};
  uint64_t start_seq = 0;
  uint64_t first_retained = 0;
  uint64_t token = 0;
};

struct SyncServeError {
  uint8_t code = kSyncNoticeBelowRetained;
  std::string message;
  uint64_t first_retained = 0;
  friend bool operator==(const SyncServeError&, const SyncServeError&) = default;
};

// A failed guarded append: the file's actual next sequence when the guard
// refused it, else the error's debug form.
struct SyncAppendError {
  std::optional<uint64_t> seq_mismatch_actual;
  std::string debug;
};

// What sync needs of a channel's log. Each call takes the file's state lock
// for its own duration only.
class SyncLog {
 public:
  virtual ~SyncLog() = default;
  // `seq` of the oldest retained index entry; 0 when the index is empty.
  virtual uint64_t first_retained() const = 0;
  virtual uint64_t next_seq() const = 0;
  // Under one hold of the lock: walks the retained index entries with
  // since_seq <= seq < next_seq in order (found by bisection), offering each
  // entry's payload length to `take` and stopping at its first refusal; then
  // returns the taken entries whose payloads the segment still holds, in
  // order (an evicted payload yields nothing).
  virtual std::vector<SyncEvent> read_retained(uint64_t since_seq,
                                               const std::function<bool(uint64_t payload_len)>& take) const = 0;
  // Appends the payloads as one batch only when next_seq equals `expected`.
  virtual Result<void, SyncAppendError> append_batch_expecting(uint64_t expected,
                                                               std::span<const Bytes> payloads) = 0;
  virtual bool is_persistent() const = 0;
  // Flushes a persistent file to stable storage; the error's debug form.
  virtual Result<void, std::string> sync() = 0;
};

class VopexFile;

// The SyncLog of a channel's file: each operation takes the file's state
// lock once. An inline entry counts as its 8 payload bytes.
std::shared_ptr<SyncLog> file_sync_log(std::shared_ptr<VopexFile> file);

// Moves a heap-only file forward to `target` (a replica that cannot replay
// a gap jumps to what its leader still serves): the entries below it and
// their payload bytes go, and the next append gets `target`. A target at or
// below next_seq changes nothing. Closed for a closed file; a persistent
// file refuses with Channel "skip_to not supported on persistent files in v1".
Result<void, VopexError> skip_to(VopexFile& file, uint64_t target);

// Compacts away the oldest events the file's retention limits forbid now
// (the under-capacity policy EvictOldest); a failed compaction is dropped
// and changes nothing, so the next under-capacity event tries again.
void evict_for_capacity(VopexFile& file);

// The leader's side: a bounded batch from `request.since_seq` on.
Result<SyncResponse, SyncServeError> serve_sync_request(const SyncLog& log, const SyncRequest& request,
                                                        const ChannelId& expected);

struct ApplyOutcome {
  enum class Kind : uint8_t {
    ChannelMismatch = 0,  // got, expected
    NonContiguous = 1,
    StartMismatch = 2,
    Stale = 3,            // seq: the batch's start
    Gap = 4,              // seq: the batch's first; next_seq: the local one; retained_below_next
    Storage = 5,          // text
    Applied = 255,        // next_seq: the new local next sequence
  };
  Kind kind = Kind::Applied;
  ChannelId got{};
  ChannelId expected{};
  uint64_t seq = 0;
  uint64_t next_seq = 0;
  // Gap: the response's first retained event lies below our next_seq (the
  // leader still holds the range we miss), or the guarded append raced
  // another writer.
  bool retained_below_next = false;
  std::string text;

  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// Sync notice codes (1 to 4): not the leader; cannot be served as asked
// (below first retained, or an event above the limit); refused by the
// budget; foreign channel.
inline constexpr uint8_t kSyncNoticeNotLeader = 1;
inline constexpr uint8_t kSyncNoticeBudget = 3;

struct SyncNotice {
  ChannelId channel_id{};
  uint64_t since_seq = 0;
  uint8_t code = kSyncNoticeNotLeader;
  uint64_t first_retained = 0;
  uint64_t token = 0;
  std::string text;  // UTF-8
  friend bool operator==(const SyncNotice&, const SyncNotice&) = default;
};

// The three sync messages as events of the replication subprotocol
// (0x0E00; little-endian; every message starts with the subprotocol id,
// its kind byte and the 32-byte channel id):
//   SYNC_REQUEST  0x20  since_seq u64, max_bytes u32, token u64, sync_mode u8   (56 bytes)
//   SYNC_RESPONSE 0x21  start_seq u64, first_retained u64, token u64, count u32,
//                       count x (seq u64, len u32, len payload bytes)          (63 + entries)
//   SYNC_NOTICE   0x23  since_seq u64, code u8, first_retained u64, token u64,
//                       text_len u16, text                                      (62 + text)
// Decoders return nothing for a message to drop; they accept longer
// messages than they read (a later version may append fields).
inline constexpr uint16_t kReplicationSubprotocol = 0x0E00;
inline constexpr uint8_t kSyncRequestKind = 0x20;
inline constexpr uint8_t kSyncResponseKind = 0x21;
inline constexpr uint8_t kSyncNoticeKind = 0x23;

std::vector<uint8_t> encode_sync_request(const SyncRequest& request);
// At least 55 bytes; sync_mode is byte 55 when it is 1 or 2, else 0.
std::optional<SyncRequest> decode_sync_request(std::span<const uint8_t> msg);

// Nothing when an entry cannot be framed (a payload of 4 GiB or more, or
// more than 2^32 - 1 entries); serving never builds such a response.
std::optional<std::vector<uint8_t>> encode_sync_response(const SyncResponse& response);
// Payloads are slices of `msg` (no copy). Dropped when an entry's payload
// runs past the end or fewer than `count` entries are present; room for at
// most 4096 entries is reserved up front whatever `count` says.
std::optional<SyncResponse> decode_sync_response(const Bytes& msg);

// The text is cut to at most 65,535 bytes, back to a character boundary.
std::vector<uint8_t> encode_sync_notice(const SyncNotice& notice);
// Dropped when the code is 0 or above 4, the text is short or not UTF-8.
std::optional<SyncNotice> decode_sync_notice(std::span<const uint8_t> msg);

// The replica's side, on the calling (blocking) thread.
ApplyOutcome apply_sync_response(SyncLog& log, const SyncResponse& response, const ChannelId& expected);

// The same on the current runtime's blocking pool, awaited. A task that ends
// without a result gives Storage "apply_sync_response_async: blocking task
// failed: <the task failure's text>".
rt::Task<ApplyOutcome> apply_sync_response_async(std::shared_ptr<SyncLog> log, SyncResponse response,
                                                 ChannelId expected);

}  // namespace zor::vopex
