#include "capability/predicate/report.h"

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "capability/predicate/trace.h"

namespace zor::capability {

namespace {

using Json = nlohmann::ordered_json;

void count_trace(const PredicateTrace& t, DebugReport& r) {
  ClauseStats& s = r.clause_stats[t.label];
  ++s.evaluated;
  if (t.result) ++s.matched;
  for (const PredicateTrace& c : t.children) count_trace(c, r);
}

// The key of the inner text: the first occurrence of `sep` whose preceding
// text is listed.
std::optional<std::string_view> find_listed_key(std::string_view inner, std::string_view sep, const RedactionKeys& keys) {
  if (keys.empty()) return std::nullopt;
  for (size_t at = inner.find(sep); at != std::string_view::npos; at = inner.find(sep, at + 1)) {
    const std::string_view candidate = inner.substr(0, at);
    if (keys.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

// A count as the redaction reads it: a non-negative integer, else 0.
uint64_t count_or_zero(const Json* v) {
  return v != nullptr && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

Result<Json, std::string> read_any(std::string_view text) {
  auto v = json_read(text, JsonReadOptions{kPredicateJsonMaxDepth, DuplicateKeys::LastWins});
  if (!v) return Err(v.error().display());
  return std::move(*v);
}

void rebuild_trace(const Json& node, const RedactionKeys& keys, std::string& out) {
  const Json* label = member(node, "label");
  const Json* result = member(node, "result");
  const Json* children = member(node, "children");
  out += "{\"children\":[";
  if (children != nullptr && children->is_array()) {
    bool first = true;
    for (const Json& c : *children) {
      if (!first) out += ',';
      first = false;
      rebuild_trace(c, keys, out);
    }
  }
  out += "],\"label\":";
  append_json_string(out, redact_label(label != nullptr && label->is_string() ? label->get_ref<const std::string&>() : "", keys));
  out += ",\"result\":";
  out += result != nullptr ? json_write(*result) : "null";
  out += '}';
}

}  // namespace

DebugReport aggregate_debug_report(const Predicate& p, const std::vector<Candidate>& candidates) {
  DebugReport r;
  for (const Candidate& c : candidates) {
    ++r.total_candidates;
    const PredicateContext ctx{c.tags, &c.metadata};
    auto [ok, trace] = evaluate_with_trace(p, ctx);
    if (ok) ++r.matched;
    count_trace(trace, r);
  }
  return r;
}

std::string report_json(const DebugReport& r) {
  std::string out = "{\"clause_stats\":[";
  bool first = true;
  for (const auto& [label, s] : r.clause_stats) {
    if (!first) out += ',';
    first = false;
    out += "{\"evaluated\":" + std::to_string(s.evaluated) + ",\"label\":";
    append_json_string(out, label);
    out += ",\"matched\":" + std::to_string(s.matched) + "}";
  }
  out += "],\"matched\":" + std::to_string(r.matched) + ",\"total_candidates\":" + std::to_string(r.total_candidates) + "}";
  return out;
}

std::string redact_label(std::string_view label, const RedactionKeys& keys) {
  struct Shape {
    std::string_view prefix;
    std::string_view sep;
    bool quoted;  // the value stands between double quotes
  };
  static constexpr Shape kShapes[] = {
      {"MetadataEquals(", "=", false},
      {"MetadataMatches(", " contains \"", true},
      {"MetadataNumericAtLeast(", " >= ", false},
  };
  for (const Shape& s : kShapes) {
    if (!label.starts_with(s.prefix) || label.size() <= s.prefix.size() || !label.ends_with(')')) continue;
    const std::string_view inner = label.substr(s.prefix.size(), label.size() - s.prefix.size() - 1);
    const auto key = find_listed_key(inner, s.sep, keys);
    if (!key) return std::string(label);
    if (s.quoted && (inner.empty() || label[label.size() - 2] != '"')) return std::string(label);
    std::string out(s.prefix);
    out += *key;
    out += s.sep;
    out += "<redacted>";
    if (s.quoted) out += '"';
    out += ')';
    return out;
  }
  return std::string(label);
}

Result<std::string, std::string> redact_report_json(std::string_view report, const RedactionKeys& keys) {
  const Json doc = ZOR_TRY(read_any(report));
  const Json* stats = member(doc, "clause_stats");
  if (stats == nullptr || !stats->is_array()) return Err(std::string("report without a clause_stats array"));
  DebugReport out;
  for (const Json& e : *stats) {
    const Json* label = member(e, "label");
    if (label == nullptr || !label->is_string()) return Err(std::string("clause entry without a string label"));
    ClauseStats& s = out.clause_stats[redact_label(label->get_ref<const std::string&>(), keys)];
    s.evaluated = add_saturating(s.evaluated, count_or_zero(member(e, "evaluated")));
    s.matched = add_saturating(s.matched, count_or_zero(member(e, "matched")));
  }
  out.total_candidates = count_or_zero(member(doc, "total_candidates"));
  out.matched = count_or_zero(member(doc, "matched"));
  return report_json(out);
}

Result<std::string, std::string> redact_trace_json(std::string_view trace, const RedactionKeys& keys) {
  const Json doc = ZOR_TRY(read_any(trace));
  std::string out;
  rebuild_trace(doc, keys, out);
  return out;
}

}  // namespace zor::capability
