#include "capability/matcher.h"

#include <algorithm>
#include <cstdio>

#include "base/debug_text.h"

namespace zor::capability {

const char* entry_state_name(uint8_t state) {
  switch (state) {
    case 0: return "idle";
    case 1: return "busy";
    case 2: return "reserved";
    case 3: return "faulty";
    default: return "unknown";
  }
}

std::optional<std::pair<TagAxis, std::string_view>> parse_axis_key(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto axis = axis_from_name(text.substr(0, dot));
  if (!axis) return std::nullopt;
  return std::pair{*axis, text.substr(dot + 1)};
}

Result<CompiledMatcher, std::string> compile(const TagMatcher& m) {
  using C = CompiledMatcher;
  return std::visit(
      [](const auto& x) -> Result<CompiledMatcher, std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TagMatcher::Exact>) {
          return C{C::Exact{x.value}};
        } else if constexpr (std::is_same_v<T, TagMatcher::Prefix>) {
          return C{C::Prefix{x.value}};
        } else if constexpr (std::is_same_v<T, TagMatcher::Axis>) {
          return C{C::Axis{x.axis}};
        } else if constexpr (std::is_same_v<T, TagMatcher::AxisKey>) {
          return C{C::AxisKey{x.axis, x.key}};
        } else if constexpr (std::is_same_v<T, TagMatcher::Regex>) {
          return Err("TagMatcher::Regex { pattern: " + debug_str(x.pattern) +
                     " } cannot be evaluated: regular-expression matching is not available in this build; "
                     "use one of the other matchers (Exact / Prefix / Axis / AxisKey / VersionRange)");
        } else {
          auto ak = parse_axis_key(x.axis_key);
          if (!ak) return C{C::Unmatchable{}};
          C::VersionRange r{ak->first, ak->second, std::nullopt, std::nullopt};
          if (x.min) r.min = SemVer::parse(*x.min);
          if (x.max) r.max = SemVer::parse(*x.max);
          return C{r};
        }
      },
      m.v);
}

bool CompiledMatcher::matches(std::string_view text) const {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Exact>) {
          return text == x.value;
        } else if constexpr (std::is_same_v<T, Prefix>) {
          return text.starts_with(x.pattern);
        } else if constexpr (std::is_same_v<T, Axis>) {
          auto t = Tag::parse(text);
          return t && t->is_axis() && t->axis() == x.axis;
        } else if constexpr (std::is_same_v<T, AxisKey>) {
          auto t = Tag::parse(text);
          return t && t->is_axis() && t->axis() == x.axis && t->key() == x.key;
        } else if constexpr (std::is_same_v<T, VersionRange>) {
          auto value = axis_value(text, x.axis, x.key);
          if (!value) return false;
          auto v = SemVer::parse(*value);
          if (!v) return false;
          if (x.min && *v < *x.min) return false;
          if (x.max && *x.max < *v) return false;
          return true;
        } else {
          return false;
        }
      },
      v);
}

bool CompiledMatcher::matches_any(std::span<const std::string> tag_texts) const {
  for (const auto& t : tag_texts) {
    if (matches(t)) return true;
  }
  return false;
}

namespace {
std::string hex_key(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

void sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}
}  // namespace

std::vector<std::string> GroupBy::bucket_keys(const CapabilityFoldRecord& entry, uint64_t publisher) const {
  return std::visit(
      [&](const auto& x) -> std::vector<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Class>) {
          return {hex_key(entry.class_id)};
        } else if constexpr (std::is_same_v<T, State>) {
          return {entry_state_name(entry.state)};
        } else if constexpr (std::is_same_v<T, Region>) {
          return {entry.region ? *entry.region : std::string("(none)")};
        } else if constexpr (std::is_same_v<T, Publisher>) {
          return {hex_key(publisher)};
        } else if constexpr (std::is_same_v<T, TagStem>) {
          std::vector<std::string> keys;
          for (const auto& tag : entry.tags) {
            if (tag == x.prefix) {
              keys.emplace_back("(present)");
              continue;
            }
            if (tag.size() <= x.prefix.size() || !std::string_view(tag).starts_with(x.prefix) ||
                tag[x.prefix.size()] != '.') {
              continue;
            }
            std::string_view rest = std::string_view(tag).substr(x.prefix.size() + 1);
            std::string_view seg = rest.substr(0, rest.find_first_of(".:="));
            if (!seg.empty()) keys.emplace_back(seg);
          }
          sort_unique(keys);
          return keys;
        } else {
          std::vector<std::string> keys;
          for (const auto& tag : entry.tags) {
            if (auto v = axis_value(tag, x.axis, x.key)) keys.push_back(std::move(*v));
          }
          sort_unique(keys);
          return keys;
        }
      },
      v);
}

}  // namespace zor::capability
