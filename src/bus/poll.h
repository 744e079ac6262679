// Consumer polls: one page of stored events read back through the adapter,
// merged over the selected shards, filtered, ordered and cut to a limit,
// with the cursor for the next page. The bus keeps no consumer state; a
// consumer's progress is the cursor text it carries.
//
// A poll reads every selected shard once, concurrently, asking each for up
// to ceil(limit / shards) x 2 events (x 3 with a filter, at most 10000), so
// that busier shards can fill the page. Then, per shard, the next cursor
// holds:
//  - without a filter: the read's next_id when every event the read
//    returned is on the page (this also moves past stored entries that could
//    not be read back), else the shard's last event on the page;
//  - with a filter: the read's next_id (past matched and unmatched entries),
//    except when matched events of the shard were cut from the page: then
//    its last event on the page, or its old position if none is.
// A failed shard read contributes nothing and keeps its position. A shard
// whose new position is of another kind than its old one is refused: its
// events are left out and its position stays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bus/adapter.h"
#include "bus/cursor.h"
#include "bus/filter.h"
#include "rt/task.h"

namespace zor::bus {

enum class Ordering {
  None,         // grouped by ascending shard id, each shard in adapter order
  InsertionTs,  // by insertion_ts, then shard id, then position
};

// "none", "insertion_ts".
std::string_view ordering_text(Ordering ordering);
std::optional<Ordering> parse_ordering(std::string_view text);

struct PollRequest {
  uint64_t limit = 0;                           // 0 yields an empty page
  std::optional<std::string> cursor;            // absent: every shard from its start
  std::optional<Filter> filter;
  std::optional<std::vector<uint16_t>> shards;  // absent: every shard of the bus
  Ordering ordering = Ordering::None;
};

struct PollResponse {
  std::vector<StoredEvent> events;     // at most limit
  std::optional<std::string> next_id;  // the cursor for the next page
  bool has_more = false;
  // Stored entries this poll's reads passed over because they could not be
  // read back (the sum of the shards' `skipped`), so that they are never
  // lost silently.
  uint64_t skipped = 0;
};

struct ConsumerError {
  enum class Kind { Adapter, InvalidCursor, InvalidFilter };
  Kind kind = Kind::InvalidCursor;
  AdapterError adapter;  // Kind::Adapter
  std::string message;   // the other kinds

  static ConsumerError from_adapter(AdapterError e) { return {Kind::Adapter, std::move(e), {}}; }
  static ConsumerError invalid_cursor(std::string m) { return {Kind::InvalidCursor, {}, std::move(m)}; }
  static ConsumerError invalid_filter(std::string m) { return {Kind::InvalidFilter, {}, std::move(m)}; }

  // "adapter error: {}", "invalid cursor: {}", "invalid filter: {}".
  std::string display() const;
};

// What a bus publishes for its consumers; a poll takes one snapshot and uses
// it throughout.
struct ConsumerView {
  std::vector<uint16_t> shard_ids;
  std::shared_ptr<Adapter> adapter;  // never null
};

inline constexpr uint64_t kOverFetchFactor = 2;
inline constexpr uint64_t kFilteredOverFetchFactor = 3;
inline constexpr uint64_t kPerShardReadCap = 10000;

// ceil(limit / shard_count), at least 1, times the over-fetch factor
// (saturating), at most kPerShardReadCap. shard_count > 0.
uint64_t per_shard_read_size(uint64_t limit, size_t shard_count, bool filtered);

// The part of a poll before any read: the decoded old positions, the shard
// list (sorted, without duplicates) and the read size. nullopt when the page
// is empty without reading (limit 0, or no shard selected).
struct PollPlan {
  CompositeCursor old_positions;
  std::vector<uint16_t> shards;
  uint64_t read_size = 0;
};
Result<std::optional<PollPlan>, ConsumerError> plan_poll(const PollRequest& request,
                                                         const std::vector<uint16_t>& view_shards);

// The part after the reads: `reads[i]` is the outcome of reading
// `plan.shards[i]`. Pure; fails only if the next cursor cannot be encoded.
Result<PollResponse, ConsumerError> merge_shard_reads(const PollRequest& request, const PollPlan& plan,
                                                      std::vector<Result<ShardPollResult, AdapterError>> reads);

// The whole poll on one view snapshot; the shard reads run concurrently on
// the caller's runtime and are all joined before merging. Sets no deadline.
rt::Task<Result<PollResponse, ConsumerError>> merge_poll(std::shared_ptr<const ConsumerView> view,
                                                         PollRequest request);

}  // namespace zor::bus
