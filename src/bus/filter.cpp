#include "bus/filter.h"

#include <cassert>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace zor::bus {
namespace {

using Json = nlohmann::ordered_json;

// A member looked up in an object that may hold a key more than once.
struct Member {
  enum class State { Missing, Once, Repeated };
  State state = State::Missing;
  const Json* value = nullptr;
};

Member unique_member(const Json& object, std::string_view key) {
  Member m;
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>()) {
    if (k != key) continue;
    if (m.state == Member::State::Once) return {Member::State::Repeated, nullptr};
    m = {Member::State::Once, &v};
  }
  return m;
}

// A value as a plain JSON value: an object holding a key more than once keeps
// the last value at the place of the first, at every depth.
Json collapse_duplicates(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(collapse_duplicates(e));
    return out;
  }
  if (!v.is_object()) return v;
  const auto& members = v.get_ref<const Json::object_t&>();
  std::vector<std::pair<std::string_view, const Json*>> order;
  std::unordered_map<std::string_view, size_t> seen;
  order.reserve(members.size());
  for (const auto& [k, e] : members) {
    const auto [it, fresh] = seen.emplace(k, order.size());
    if (fresh) {
      order.emplace_back(k, &e);
    } else {
      order[it->second].second = &e;
    }
  }
  Json out = Json::object();
  auto& storage = static_cast<Json::object_t::Container&>(*out.get_ptr<Json::object_t*>());
  storage.reserve(order.size());
  for (const auto& [k, e] : order) storage.emplace_back(std::string(k), collapse_duplicates(*e));
  return out;
}

SharedJson share(const Json& v) { return std::make_shared<const Json>(collapse_duplicates(v)); }

std::optional<Filter> read_filter(const Json& v, size_t depth);

std::optional<std::vector<Filter>> read_list(const Json& v, size_t depth) {
  if (!v.is_array()) return std::nullopt;
  std::vector<Filter> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto f = read_filter(e, depth + 1);
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

// {"path": <string>, "value": <any>} with other keys ignored.
std::optional<EqCondition> read_path_value(const Json& object) {
  const Member path = unique_member(object, "path");
  const Member value = unique_member(object, "value");
  if (path.state != Member::State::Once || value.state != Member::State::Once || !path.value->is_string()) {
    return std::nullopt;
  }
  return EqCondition{path.value->get<std::string>(), share(*value.value)};
}

// The body of "$eq": the object form above or [<string>, <any>].
std::optional<EqCondition> read_eq_condition(const Json& v) {
  if (v.is_object()) return read_path_value(v);
  if (v.is_array() && v.size() == 2 && v[0].is_string()) return EqCondition{v[0].get<std::string>(), share(v[1])};
  return std::nullopt;
}

std::optional<Filter> read_filter(const Json& v, size_t depth) {
  if (!v.is_object() || depth > kJsonMaxDepth) return std::nullopt;
  if (const Member m = unique_member(v, "$and"); m.state == Member::State::Once) {
    if (auto list = read_list(*m.value, depth)) return Filter::all_of(std::move(*list));
  }
  if (const Member m = unique_member(v, "$or"); m.state == Member::State::Once) {
    if (auto list = read_list(*m.value, depth)) return Filter::any_of(std::move(*list));
  }
  if (const Member m = unique_member(v, "$not"); m.state == Member::State::Once) {
    if (auto child = read_filter(*m.value, depth + 1)) return Filter::negate(std::move(*child));
  }
  if (const Member m = unique_member(v, "$eq"); m.state == Member::State::Once) {
    if (auto cond = read_eq_condition(*m.value)) {
      Filter f;
      f.kind = Filter::Kind::EqWrapped;
      f.condition = std::move(*cond);
      return f;
    }
  }
  if (auto cond = read_path_value(v)) {
    Filter f;
    f.kind = Filter::Kind::Eq;
    f.condition = std::move(*cond);
    return f;
  }
  return std::nullopt;
}

// Digits only, optionally after one "+", fitting 64 bits.
std::optional<uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Filter Filter::all_of(std::vector<Filter> children) {
  Filter f;
  f.kind = Kind::And;
  f.children = std::move(children);
  return f;
}

Filter Filter::any_of(std::vector<Filter> children) {
  Filter f;
  f.kind = Kind::Or;
  f.children = std::move(children);
  return f;
}

Filter Filter::negate(Filter child) {
  Filter f;
  f.kind = Kind::Not;
  f.children.push_back(std::move(child));
  return f;
}

Filter Filter::eq_wrapped(std::string path, nlohmann::ordered_json value) {
  Filter f;
  f.kind = Kind::EqWrapped;
  f.condition = EqCondition{std::move(path), std::make_shared<const Json>(std::move(value))};
  return f;
}

Filter Filter::eq(std::string path, nlohmann::ordered_json value) {
  Filter f = eq_wrapped(std::move(path), std::move(value));
  f.kind = Kind::Eq;
  return f;
}

Result<Filter, FilterError> Filter::from_json(const nlohmann::ordered_json& value) {
  auto f = read_filter(value, 1);
  if (!f) return Err(FilterError{std::string(kFilterShapeError)});
  return std::move(*f);
}

Result<Filter, FilterError> Filter::parse(std::string_view text) {
  // Duplicates are kept so that each shape can refuse a key it knows given
  // twice, as the language requires, while ignoring repeated unknown keys.
  auto v = json_read(text, {.duplicates = DuplicateKeys::KeepAll});
  if (!v) return Err(FilterError{v.error().display()});
  return from_json(*v);
}

bool operator==(const Filter& a, const Filter& b) {
  if (a.kind != b.kind || a.children != b.children) return false;
  if (a.kind != Filter::Kind::Eq && a.kind != Filter::Kind::EqWrapped) return true;
  return a.condition.path == b.condition.path && a.condition.value && b.condition.value &&
         json_strict_equal(*a.condition.value, *b.condition.value);
}

std::vector<PathSegment> split_path(std::string_view path) {
  std::vector<PathSegment> out;
  if (path.empty()) return out;
  for (;;) {
    const size_t dot = path.find('.');
    const std::string_view seg = path.substr(0, dot);
    out.push_back(PathSegment{std::string(seg), parse_index(seg)});
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return out;
}

CompiledFilter Filter::compile() const {
  CompiledFilter c;
  switch (kind) {
    case Kind::And: c.kind_ = CompiledFilter::Kind::And; break;
    case Kind::Or: c.kind_ = CompiledFilter::Kind::Or; break;
    case Kind::Not:
      assert(children.size() == 1);
      c.kind_ = CompiledFilter::Kind::Not;
      break;
    case Kind::EqWrapped:
    case Kind::Eq:
      c.kind_ = CompiledFilter::Kind::Eq;
      c.path_ = split_path(condition.path);
      c.expected_ = condition.value ? condition.value : std::make_shared<const Json>();
      return c;
  }
  c.children_.reserve(children.size());
  for (const auto& child : children) c.children_.push_back(child.compile());
  return c;
}

bool CompiledFilter::matches(const nlohmann::ordered_json& payload) const {
  switch (kind_) {
    case Kind::And:
      if (children_.empty()) return false;
      for (const auto& c : children_) {
        if (!c.matches(payload)) return false;
      }
      return true;
    case Kind::Or:
      for (const auto& c : children_) {
        if (c.matches(payload)) return true;
      }
      return false;
    case Kind::Not: return !children_.front().matches(payload);
    case Kind::Eq: break;
  }
  const Json* at = &payload;
  for (const auto& seg : path_) {
    if (at->is_object()) {
      const auto& obj = at->get_ref<const Json::object_t&>();
      const auto it = obj.find(seg.key);
      if (it == obj.end()) return false;
      at = &it->second;
    } else if (at->is_array()) {
      const auto& arr = at->get_ref<const Json::array_t&>();
      if (!seg.index || *seg.index >= arr.size()) return false;
      at = &arr[static_cast<size_t>(*seg.index)];
    } else {
      return false;
    }
  }
  return json_strict_equal(*at, *expected_);
}

bool CompiledFilter::matches_payload(std::string_view payload) const {
  auto v = json_read(payload, {.max_depth = kJsonMaxDepth, .duplicates = DuplicateKeys::LastWins});
  return v && matches(*v);
}

}  // namespace zor::bus
