#include "lanvik/filter.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>

#include <algorithm>

namespace zor::lanvik {

const char* task_status_text(TaskStatus s) { return s == TaskStatus::Completed ? "completed" : "pending"; }

std::optional<TaskStatus> parse_task_status(std::string_view text) {
  if (text == "pending") return TaskStatus::Pending;
  if (text == "completed") return TaskStatus::Completed;
  return std::nullopt;
}

namespace {

constexpr const char* kOrderTexts[] = {"id_asc", "id_desc", "created_asc", "created_desc", "updated_asc", "updated_desc"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool in_bounds(uint64_t v, const std::optional<uint64_t>& lo, const std::optional<uint64_t>& hi) {
  return (!lo || v >= *lo) && (!hi || v <= *hi);
}

const Task& record(const Task& t) { return t; }
const Memory& record(const MemoryRef& m) { return *m; }
const Task& record(const Task* t) { return *t; }
const Memory& record(const MemoryRef* m) { return **m; }

template <class Rec>
uint64_t key_of(const Rec& r, OrderBy o) {
  const auto& x = record(r);
  switch (o) {
    case OrderBy::IdAsc:
    case OrderBy::IdDesc:
      return x.id;
    case OrderBy::CreatedAsc:
    case OrderBy::CreatedDesc:
      return x.created_ns;
    case OrderBy::UpdatedAsc:
    case OrderBy::UpdatedDesc:
      return x.updated_ns;
  }
  return x.id;
}

template <class Rec>
void order_and_cut(std::vector<Rec>& out, const std::optional<OrderBy>& order, const std::optional<uint64_t>& limit) {
  if (order) {
    const OrderBy o = *order;
    const bool desc = o == OrderBy::IdDesc || o == OrderBy::CreatedDesc || o == OrderBy::UpdatedDesc;
    // (key, visiting position): ties keep their visiting order, so a
    // partial sort for a small limit is as stable as a full stable sort.
    std::vector<std::pair<uint64_t, size_t>> keys(out.size());
    for (size_t i = 0; i < out.size(); ++i) keys[i] = {key_of(out[i], o), i};
    auto less = [desc](const std::pair<uint64_t, size_t>& a, const std::pair<uint64_t, size_t>& b) {
      if (a.first != b.first) return desc ? a.first > b.first : a.first < b.first;
      return a.second < b.second;
    };
    const size_t keep = limit && *limit < keys.size() ? static_cast<size_t>(*limit) : keys.size();
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keep), keys.end(), less);
    std::vector<Rec> sorted;
    sorted.reserve(keep);
    for (size_t i = 0; i < keep; ++i) sorted.push_back(std::move(out[keys[i].second]));
    out = std::move(sorted);
    return;
  }
  if (limit && *limit < out.size()) out.resize(static_cast<size_t>(*limit));
}

bool has_tag(const Memory& m, std::string_view t) {
  return std::find(m.tags.begin(), m.tags.end(), t) != m.tags.end();
}

}  // namespace

const char* order_by_text(OrderBy o) { return kOrderTexts[static_cast<size_t>(o)]; }

std::optional<OrderBy> parse_order_by(std::string_view text) {
  for (size_t i = 0; i < std::size(kOrderTexts); ++i) {
    if (text == kOrderTexts[i]) return static_cast<OrderBy>(i);
  }
  return std::nullopt;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

TextNeedle::TextNeedle(std::string_view text) : lowered_(unicode_lower(text)) {
  ascii_ = std::all_of(lowered_.begin(), lowered_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool TextNeedle::found_in(std::string_view field) const {
  if (lowered_.empty()) return true;
  if (!ascii_) return unicode_lower(field).find(lowered_) != std::string::npos;
  const size_t n = lowered_.size();
  if (field.size() < n) return false;
  for (size_t i = 0; i + n <= field.size(); ++i) {
    size_t j = 0;
    while (j < n && ascii_lower(field[i + j]) == lowered_[j]) ++j;
    if (j == n) return true;
  }
  return false;
}

bool TasksFilter::passes(const Task& t) const {
  if (status && t.status != *status) return false;
  if (title_contains && !title_contains->found_in(t.title)) return false;
  if (!in_bounds(t.created_ns, created_after_ns, created_before_ns)) return false;
  if (!in_bounds(t.updated_ns, updated_after_ns, updated_before_ns)) return false;
  if (ids && !ids->contains(t.id)) return false;
  return true;
}

bool MemoriesFilter::passes(const Memory& m) const {
  if (ids && !ids->contains(m.id)) return false;
  if (source && m.source != *source) return false;
  if (content_contains && !content_contains->found_in(m.content)) return false;
  if (tag && !has_tag(m, *tag)) return false;
  if (any_tag && !any_tag->empty() &&
      std::none_of(any_tag->begin(), any_tag->end(), [&](const std::string& t) { return has_tag(m, t); })) {
    return false;
  }
  if (all_tags && !std::all_of(all_tags->begin(), all_tags->end(), [&](const std::string& t) { return has_tag(m, t); })) {
    return false;
  }
  if (pinned && m.pinned != *pinned) return false;
  if (!in_bounds(m.created_ns, created_after_ns, created_before_ns)) return false;
  if (!in_bounds(m.updated_ns, updated_after_ns, updated_before_ns)) return false;
  return true;
}

namespace {

// Orders and cuts pointers into the state, then copies only what is kept.
template <class Rec, class State, class Filter>
std::vector<Rec> select_records(const Filter& f, const State& state) {
  std::vector<const Rec*> picked;
  for (const auto& [id, r] : state) {
    if (f.passes(record(r))) picked.push_back(&r);
  }
  order_and_cut(picked, f.order_by, f.limit);
  std::vector<Rec> out;
  out.reserve(picked.size());
  for (const Rec* r : picked) out.push_back(*r);
  return out;
}

}  // namespace

std::vector<Task> evaluate(const TasksFilter& f, const TasksState& state) { return select_records<Task>(f, state); }

std::vector<MemoryRef> evaluate(const MemoriesFilter& f, const MemoriesState& state) {
  return select_records<MemoryRef>(f, state);
}

bool same_results(const std::vector<Task>& a, const std::vector<Task>& b) { return a == b; }

bool same_results(const std::vector<MemoryRef>& a, const std::vector<MemoryRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_memory(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace zor::lanvik
