#include "bus/poll.h"
#include "base/saturating.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "rt/join_all.h"

namespace zor::bus {
namespace {

struct OrderingName {
  Ordering ordering;
  std::string_view text;
};

constexpr OrderingName kOrderingNames[] = {
    {Ordering::None, "none"},
    {Ordering::InsertionTs, "insertion_ts"},
};

// What the merge remembers of one successful, not refused shard read.
struct ShardRead {
  size_t returned = 0;                 // events the read returned
  std::optional<std::string> next_id;  // where its next read continues
};

// One shard read as a value: an adapter that throws (it should not) counts
// as a failed read instead of failing the whole poll.
rt::Task<Result<ShardPollResult, AdapterError>> read_shard(std::shared_ptr<Adapter> adapter, uint16_t shard,
                                                           std::optional<std::string> from, uint64_t limit) {
  try {
    co_return co_await adapter->poll_shard(shard, std::move(from), limit);
  } catch (const std::exception& e) {
    co_return Err(AdapterError::fatal(std::string("shard read failed: ") + e.what()));
  }
}

}  // namespace

std::string_view ordering_text(Ordering ordering) {
  for (const auto& n : kOrderingNames) {
    if (n.ordering == ordering) return n.text;
  }
  return "none";
}

std::optional<Ordering> parse_ordering(std::string_view text) {
  for (const auto& n : kOrderingNames) {
    if (n.text == text) return n.ordering;
  }
  return std::nullopt;
}

std::string ConsumerError::display() const {
  switch (kind) {
    case Kind::Adapter: return "adapter error: " + adapter.display();
    case Kind::InvalidCursor: return "invalid cursor: " + message;
    case Kind::InvalidFilter: return "invalid filter: " + message;
  }
  return message;
}

uint64_t per_shard_read_size(uint64_t limit, size_t shard_count, bool filtered) {
  const uint64_t n = std::max<uint64_t>(shard_count, 1);
  // ceil without forming limit + n - 1, which overflows near 2^64.
  const uint64_t fair = std::max<uint64_t>(limit / n + (limit % n != 0 ? 1 : 0), 1);
  const uint64_t factor = filtered ? kFilteredOverFetchFactor : kOverFetchFactor;
  const uint64_t over = fair > std::numeric_limits<uint64_t>::max() / factor ? std::numeric_limits<uint64_t>::max()
                                                                               : fair * factor;
  return std::min(over, kPerShardReadCap);
}

Result<std::optional<PollPlan>, ConsumerError> plan_poll(const PollRequest& request,
                                                         const std::vector<uint16_t>& view_shards) {
  // A zero limit never looks at the cursor, so even a bad one is no error.
  if (request.limit == 0) return std::optional<PollPlan>{};
  PollPlan plan;
  if (request.cursor) {
    auto decoded = CompositeCursor::decode(*request.cursor);
    if (!decoded) return Err(ConsumerError::invalid_cursor(decoded.error().message));
    plan.old_positions = std::move(*decoded);
  }
  plan.shards = request.shards ? *request.shards : view_shards;
  std::sort(plan.shards.begin(), plan.shards.end());
  plan.shards.erase(std::unique(plan.shards.begin(), plan.shards.end()), plan.shards.end());
  if (plan.shards.empty()) return std::optional<PollPlan>{};
  plan.read_size = per_shard_read_size(request.limit, plan.shards.size(), request.filter.has_value());
  return std::optional<PollPlan>{std::move(plan)};
}

Result<PollResponse, ConsumerError> merge_shard_reads(const PollRequest& request, const PollPlan& plan,
                                                      std::vector<Result<ShardPollResult, AdapterError>> reads) {
  const bool filtered = request.filter.has_value();
  const CompositeCursor& old_positions = plan.old_positions;
  CompositeCursor positions = old_positions;  // copies share the position texts
  std::unordered_set<uint16_t> refused;
  std::unordered_map<uint16_t, ShardRead> shard_reads;
  bool shard_has_more = false;
  PollResponse out;

  size_t total = 0;
  for (const auto& r : reads) {
    if (r) total += r->events.size();
  }
  // One shard read: its events become the candidates as they are (no event
  // is moved one by one); several are gathered into one vector.
  const bool single = reads.size() == 1;
  std::vector<StoredEvent> candidates;
  if (!single) candidates.reserve(total);

  for (size_t k = 0; k < reads.size() && k < plan.shards.size(); ++k) {
    if (!reads[k]) continue;  // a failed read keeps its shard's position
    const uint16_t shard = plan.shards[k];
    ShardPollResult& r = *reads[k];
    out.skipped = saturating_add(out.skipped, r.skipped);
    if (filtered && r.next_id && !advance_position(positions, shard, *r.next_id)) {
      refused.insert(shard);
      continue;
    }
    if (r.has_more) shard_has_more = true;
    shard_reads[shard] = ShardRead{r.events.size(), std::move(r.next_id)};
    if (single) {
      candidates = std::move(r.events);
    } else {
      for (auto& e : r.events) candidates.push_back(std::move(e));
    }
  }

  if (filtered) {
    const CompiledFilter compiled = request.filter->compile();
    std::erase_if(candidates, [&](const StoredEvent& e) { return !compiled.matches_payload(e.raw.view()); });
  }
  const uint64_t matched_total = candidates.size();

  if (request.ordering == Ordering::InsertionTs && candidates.size() >= 2) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const StoredEvent& a, const StoredEvent& b) {
      if (a.insertion_ts != b.insertion_ts) return a.insertion_ts < b.insertion_ts;
      if (a.shard_id != b.shard_id) return a.shard_id < b.shard_id;
      return compare_positions(a.id, b.id) < 0;
    });
  }

  std::unordered_map<uint16_t, size_t> matched;
  if (filtered) {
    for (const auto& e : candidates) ++matched[e.shard_id];
  }
  const bool cut = matched_total > request.limit;
  if (cut) candidates.erase(candidates.begin() + static_cast<ptrdiff_t>(request.limit), candidates.end());
  std::vector<StoredEvent>& page = candidates;

  std::unordered_map<uint16_t, size_t> on_page;
  for (const auto& e : page) ++on_page[e.shard_id];

  std::unordered_set<uint16_t> rewound;
  if (filtered && cut) {
    for (const auto& [shard, count] : matched) {
      const auto it = on_page.find(shard);
      if (count <= (it == on_page.end() ? 0 : it->second)) continue;
      if (const Position* old = old_positions.find(shard)) {
        positions.set(shard, *old);
      } else {
        positions.erase(shard);
      }
      rewound.insert(shard);
    }
  }

  // Without a filter a shard moves to the read's next_id when all it
  // returned is on the page, which also carries it past stored entries that
  // yielded no event; otherwise to its last event on the page.
  const auto unfiltered_target = [&](uint16_t shard, const StoredEvent* last_on_page) -> const std::string* {
    const auto it = shard_reads.find(shard);
    if (it != shard_reads.end() && it->second.next_id) {
      const auto p = on_page.find(shard);
      if ((p == on_page.end() ? 0 : p->second) == it->second.returned) return &*it->second.next_id;
    }
    return last_on_page ? &last_on_page->id : nullptr;
  };

  std::unordered_set<uint16_t> seen;
  for (auto it = page.rbegin(); it != page.rend(); ++it) {
    const uint16_t shard = it->shard_id;
    if (!seen.insert(shard).second) continue;
    const std::string* target = nullptr;
    if (!filtered) {
      target = unfiltered_target(shard, &*it);
    } else if (rewound.contains(shard)) {
      target = &it->id;
    }
    if (target && !advance_position(positions, shard, *target)) refused.insert(shard);
  }
  if (!filtered) {
    // Reads that consumed entries but returned no event for the page.
    for (const auto& [shard, read] : shard_reads) {
      if (read.returned != 0 || seen.contains(shard)) continue;
      if (const std::string* target = unfiltered_target(shard, nullptr);
          target && !advance_position(positions, shard, *target)) {
        refused.insert(shard);
      }
    }
  }

  if (!refused.empty()) {
    std::erase_if(page, [&](const StoredEvent& e) { return refused.contains(e.shard_id); });
  }

  const bool changed = !(positions == old_positions);
  const bool progressed = changed || !page.empty();
  if (progressed) {
    auto text = positions.encode();
    if (!text) return Err(ConsumerError::invalid_cursor(text.error().message));
    out.next_id = std::move(*text);
  } else {
    out.next_id = request.cursor;
  }
  out.has_more = progressed && (cut || shard_has_more || (filtered && page.empty() && changed));
  out.events = std::move(page);
  return out;
}

rt::Task<Result<PollResponse, ConsumerError>> merge_poll(std::shared_ptr<const ConsumerView> view,
                                                         PollRequest request) {
  auto plan = plan_poll(request, view->shard_ids);
  if (!plan) co_return Err(std::move(plan.error()));
  if (!*plan) co_return PollResponse{};

  std::vector<rt::Task<Result<ShardPollResult, AdapterError>>> reads;
  reads.reserve((*plan)->shards.size());
  for (const uint16_t shard : (*plan)->shards) {
    std::optional<std::string> from;
    if (const Position* p = (*plan)->old_positions.find(shard)) from = **p;
    reads.push_back(read_shard(view->adapter, shard, std::move(from), (*plan)->read_size));
  }
  auto results = co_await rt::join_all(std::move(reads));
  co_return merge_shard_reads(request, **plan, std::move(results));
}

}  // namespace zor::bus
