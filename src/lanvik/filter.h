// The list and watch queries of the task and memory stores: a filter selects
// records of the folded state (every present criterion must hold), orders
// them stably and cuts them to a limit. The caller holds the state's read
// lock for the whole evaluation.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanvik/records.h"

namespace zor::lanvik {

enum class OrderBy : uint8_t { IdAsc = 0, IdDesc = 1, CreatedAsc = 2, CreatedDesc = 3, UpdatedAsc = 4, UpdatedDesc = 5 };

// "id_asc", ..., "updated_desc".
const char* order_by_text(OrderBy o);
std::optional<OrderBy> parse_order_by(std::string_view text);

// Full Unicode lowercasing (root locale); invalid UTF-8 is lowered as
// decoded with replacement characters.
std::string unicode_lower(std::string_view text);

// A case-insensitive containment needle, lowered once when built. An ASCII
// needle is matched in place, folding only A-Z; any other needle lowers each
// candidate text.
class TextNeedle {
 public:
  explicit TextNeedle(std::string_view text);
  bool found_in(std::string_view field) const;
  const std::string& lowered() const { return lowered_; }
  bool is_ascii() const { return ascii_; }

 private:
  std::string lowered_;
  bool ascii_ = true;
};

using IdSet = boost::unordered_flat_set<uint64_t>;

struct TasksFilter {
  std::optional<TaskStatus> status;
  std::optional<TextNeedle> title_contains;
  std::optional<uint64_t> created_after_ns;   // bounds are inclusive
  std::optional<uint64_t> created_before_ns;
  std::optional<uint64_t> updated_after_ns;
  std::optional<uint64_t> updated_before_ns;
  std::optional<IdSet> ids;  // an empty set lets nothing pass
  std::optional<OrderBy> order_by;
  std::optional<uint64_t> limit;

  bool passes(const Task& t) const;
};

struct MemoriesFilter {
  std::optional<IdSet> ids;
  std::optional<std::string> source;  // byte-equal
  std::optional<TextNeedle> content_contains;
  std::optional<std::string> tag;                   // one tag byte-equal
  std::optional<std::vector<std::string>> any_tag;  // empty: always holds
  std::optional<std::vector<std::string>> all_tags;  // empty: always holds
  std::optional<bool> pinned;
  std::optional<uint64_t> created_after_ns;
  std::optional<uint64_t> created_before_ns;
  std::optional<uint64_t> updated_after_ns;
  std::optional<uint64_t> updated_before_ns;
  std::optional<OrderBy> order_by;
  std::optional<uint64_t> limit;

  bool passes(const Memory& m) const;
};

// Copies of the selected tasks.
std::vector<Task> evaluate(const TasksFilter& f, const TasksState& state);
// Shared references to the selected memories.
std::vector<MemoryRef> evaluate(const MemoriesFilter& f, const MemoriesState& state);

bool same_results(const std::vector<Task>& a, const std::vector<Task>& b);
bool same_results(const std::vector<MemoryRef>& a, const std::vector<MemoryRef>& b);

}  // namespace zor::lanvik
