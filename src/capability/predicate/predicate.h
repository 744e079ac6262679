// Predicates: boolean conditions over what a node or a row says about
// itself, its capability tags and a map of metadata texts.
//
// A predicate is a tree of seventeen kinds. Kinds 0..13 are leaves that test
// axis tags (Exists .. StringMatches) or metadata (MetadataExists ..
// MetadataNumericAtLeast); And, Or and Not combine them. The kind number is
// the declaration order below; the flat form (wire.h) and the clause cost
// table use it.
//
// Two evaluations give the same answer for every predicate and context:
//   evaluate            planned: Not layers peeled, the children of And / Or
//                       visited cheapest first (clause_cost, ties in
//                       declaration order), stopping at the deciding child;
//   evaluate_unplanned  children in declaration order, stopping likewise.
// A tree never changes once built, so each composite fixes its cost and its
// planned order when it is made. Neither evaluation allocates or writes
// anything shared: any number of threads may evaluate one predicate.
//
// All text comparisons are byte-exact; nothing is trimmed or case-folded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capability/tag.h"

namespace zor::capability {

// An axis tag's axis and key, written "{axis}.{key}" in labels.
struct TagKey {
  TagAxis axis = TagAxis::Hardware;
  std::string key;
  friend bool operator==(const TagKey&, const TagKey&) = default;
};

enum class PredicateKind : uint8_t {
  Exists = 0,
  Equals = 1,
  NumericAtLeast = 2,
  NumericAtMost = 3,
  NumericInRange = 4,
  SemverAtLeast = 5,
  SemverAtMost = 6,
  SemverCompatible = 7,
  StringPrefix = 8,
  StringMatches = 9,
  MetadataExists = 10,
  MetadataEquals = 11,
  MetadataMatches = 12,
  MetadataNumericAtLeast = 13,
  And = 14,
  Or = 15,
  Not = 16,
};
inline constexpr unsigned kPredicateKindCount = 17;

inline constexpr bool is_composite(PredicateKind k) { return k >= PredicateKind::And; }
inline constexpr bool is_tag_kind(PredicateKind k) { return k <= PredicateKind::StringMatches; }
inline constexpr bool is_metadata_kind(PredicateKind k) {
  return k >= PredicateKind::MetadataExists && k <= PredicateKind::MetadataNumericAtLeast;
}

// The fields a leaf carries; which of them a kind uses:
//   tag    the tag kinds (0..9)
//   key    the metadata kinds (10..13)
//   text   Equals / MetadataEquals value, Semver* version, StringPrefix
//          prefix, StringMatches / MetadataMatches pattern
//   a, b   Numeric* / MetadataNumericAtLeast threshold in `a`;
//          NumericInRange min in `a`, max in `b`
// Fields a kind does not use stay at their defaults, so equality per kind is
// the defaulted member-wise one.
struct LeafFields {
  TagKey tag;
  std::string key;
  std::string text;
  double a = 0.0;
  double b = 0.0;
  friend bool operator==(const LeafFields&, const LeafFields&) = default;
};

class Predicate {
 public:
  static Predicate exists(TagKey key);
  static Predicate equals(TagKey key, std::string value);
  static Predicate numeric_at_least(TagKey key, double threshold);
  static Predicate numeric_at_most(TagKey key, double threshold);
  static Predicate numeric_in_range(TagKey key, double min, double max);
  static Predicate semver_at_least(TagKey key, std::string version);
  static Predicate semver_at_most(TagKey key, std::string version);
  static Predicate semver_compatible(TagKey key, std::string version);
  static Predicate string_prefix(TagKey key, std::string prefix);
  static Predicate string_matches(TagKey key, std::string pattern);
  static Predicate metadata_exists(std::string key);
  static Predicate metadata_equals(std::string key, std::string value);
  static Predicate metadata_matches(std::string key, std::string pattern);
  static Predicate metadata_numeric_at_least(std::string key, double threshold);
  static Predicate all_of(std::vector<Predicate> children);  // And
  static Predicate any_of(std::vector<Predicate> children);  // Or
  static Predicate negate(Predicate child);                  // Not

  // A leaf of `kind` (0..13) with the given fields.
  static Predicate leaf(PredicateKind kind, LeafFields fields);

  PredicateKind kind() const { return kind_; }
  const LeafFields& fields() const { return fields_; }
  // And / Or: the clauses; Not: exactly one element, its child.
  const std::vector<Predicate>& children() const { return children_; }
  const Predicate& child() const { return children_.front(); }
  // And / Or: the positions of the clauses in the planned order, cheapest
  // first (clause_cost, ties in declaration order). A tree never changes
  // once built, so the order is fixed when the composite is made.
  const std::vector<uint32_t>& planned_order() const { return order_; }
  // The node's clause_cost, fixed when the node is made.
  uint32_t cost() const { return cost_; }

  friend bool operator==(const Predicate& a, const Predicate& b) {
    return a.kind_ == b.kind_ && a.fields_ == b.fields_ && a.children_ == b.children_;
  }

 private:
  static Predicate composite(PredicateKind kind, std::vector<Predicate> children);

  PredicateKind kind_ = PredicateKind::And;
  LeafFields fields_;
  std::vector<Predicate> children_;
  std::vector<uint32_t> order_;
  uint32_t cost_ = 0;
};

using MetadataMap = std::map<std::string, std::string, std::less<>>;

// What a predicate is evaluated against; borrows both parts from its owner.
struct PredicateContext {
  std::span<const Tag> tags;
  const MetadataMap* metadata = nullptr;  // null reads as an empty map

  // The evaluation's two questions, answered over the borrowed parts (the
  // row view of the query filter answers them its own way; see
  // predicate_eval.h).
  template <class F>
  bool any_axis_tag(TagAxis axis, std::string_view key, F&& pass) const {
    for (const Tag& t : tags) {
      if (!t.is_axis() || t.axis() != axis || t.key() != key) continue;
      const std::optional<std::string_view> v =
          t.kind() == Tag::Kind::AxisValue ? std::optional<std::string_view>(t.value()) : std::nullopt;
      if (pass(v)) return true;
    }
    return false;
  }
  std::optional<std::string_view> metadata_value(std::string_view key) const {
    if (metadata == nullptr) return std::nullopt;
    auto it = metadata->find(key);
    if (it == metadata->end()) return std::nullopt;
    return std::string_view(it->second);
  }
};

bool evaluate(const Predicate& p, const PredicateContext& ctx);
bool evaluate_unplanned(const Predicate& p, const PredicateContext& ctx);
// One leaf's test; `p` must not be a composite.
bool evaluate_leaf(const Predicate& p, const PredicateContext& ctx);
// Static cost estimate: metadata lookups cheapest, version parsing dearest;
// composites sum their children's costs, saturating at 2^32 - 1.
uint32_t clause_cost(const Predicate& p);

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};
// "MAJOR[.MINOR[.PATCH]]" with anything from the first '-' or '+' ignored;
// each component is digits (Unicode white space around it trimmed) that fit
// 64 bits. "1.2.3-beta+7" -> (1, 2, 3); "2" -> (2, 0, 0); "1.2." and
// "1.2.3.4" are invalid.
std::optional<Version> parse_version(std::string_view text);

// A number in the decimal grammar the numeric tests read: optional sign,
// digits with an optional fraction, optional exponent, or inf / infinity /
// nan in any case. Spaces, digit separators and hexadecimal forms fail.
// Magnitudes beyond the double range read as infinity or zero.
std::optional<double> parse_decimal_float(std::string_view text);

// One entry of a capability requirement list; its owners require every
// clause of a list to match.
struct RequirementClause {
  enum class Kind : uint8_t { ExactTag = 0, Predicate = 1, AnyOnAxis = 2, KeyPresent = 3 };
  Kind kind = Kind::ExactTag;
  std::optional<Tag> tag;                              // ExactTag
  std::optional<capability::Predicate> predicate;      // Predicate
  TagAxis axis = TagAxis::Hardware;                    // AnyOnAxis
  TagKey key;                                          // KeyPresent

  static RequirementClause exact_tag(Tag t);
  static RequirementClause of_predicate(capability::Predicate p);
  static RequirementClause any_on_axis(TagAxis a);
  static RequirementClause key_present(TagKey k);

  bool matches(const PredicateContext& ctx) const;
};

// The built-in intents, in ascending name order: "cpu-bound", "inference",
// "ml-training", "sensor-telemetry".
const std::map<std::string, std::vector<RequirementClause>, std::less<>>& default_intent_requirements();

}  // namespace zor::capability
