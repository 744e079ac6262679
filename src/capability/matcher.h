// Selecting and grouping capability-fold entries by their tags.
//
// A fold query carries a TagMatcher (which entries) and a GroupBy (which
// buckets). Before it walks the fold it compiles the matcher once; an entry
// is selected when at least one of its tag texts satisfies it. Compiling
// fails only for the regular-expression form, which this build does not
// evaluate; a version range with an unusable axis key compiles to a matcher
// that selects nothing, and an unparsable bound leaves that side open.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "capability/fold_record.h"
#include "capability/tag.h"

namespace zor::capability {

// The selector of a fold query as it arrives from a caller.
struct TagMatcher {
  struct Exact {
    std::string value;
  };
  struct Prefix {
    std::string value;
  };
  struct Axis {
    TagAxis axis = TagAxis::Hardware;
  };
  struct AxisKey {
    TagAxis axis = TagAxis::Hardware;
    std::string key;
  };
  struct Regex {
    std::string pattern;
  };
  struct VersionRange {
    std::string axis_key;  // "software.runtime.python"
    std::optional<std::string> min;
    std::optional<std::string> max;
  };
  std::variant<Exact, Prefix, Axis, AxisKey, Regex, VersionRange> v;
};

// The tested form of a TagMatcher. Holds views of the matcher's texts: it
// must not outlive the TagMatcher it was compiled from.
struct CompiledMatcher {
  struct Exact {
    std::string_view value;
  };
  struct Prefix {
    std::string_view pattern;
  };
  struct Axis {
    TagAxis axis;
  };
  struct AxisKey {
    TagAxis axis;
    std::string_view key;
  };
  struct VersionRange {
    TagAxis axis;
    std::string_view key;
    std::optional<SemVer> min;
    std::optional<SemVer> max;
  };
  struct Unmatchable {};
  std::variant<Exact, Prefix, Axis, AxisKey, VersionRange, Unmatchable> v;

  // Whether one text satisfies the matcher.
  bool matches(std::string_view tag_text) const;
  // True when some text of the list satisfies it; false for an empty list.
  bool matches_any(std::span<const std::string> tag_texts) const;
};

// Fails (with the refusal text) only for TagMatcher::Regex.
Result<CompiledMatcher, std::string> compile(const TagMatcher& m);

// "software.python" -> (software, "python"): the text before the first '.'
// must be an axis name; the key is everything after it (may be empty).
std::optional<std::pair<TagAxis, std::string_view>> parse_axis_key(std::string_view text);

// How a fold query sorts selected entries into buckets.
struct GroupBy {
  struct Class {};
  struct State {};
  struct Region {};
  struct Publisher {};
  struct TagStem {
    std::string prefix;
  };
  struct TagValue {
    TagAxis axis = TagAxis::Hardware;
    std::string key;
  };
  std::variant<Class, State, Region, Publisher, TagStem, TagValue> v;

  // The bucket keys of one entry; empty means the entry belongs to no
  // bucket. TagStem and TagValue keys come sorted bytewise, without
  // duplicates.
  std::vector<std::string> bucket_keys(const CapabilityFoldRecord& entry, uint64_t publisher) const;
};

}  // namespace zor::capability
