#include "capability/predicate/predicate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "capability/predicate/predicate_eval.h"

namespace zor::capability {

namespace {
// Indexed by kind number.
constexpr uint32_t kLeafCost[14] = {20, 21, 30, 30, 30, 60, 60, 60, 40, 50, 10, 11, 45, 25};
}  // namespace

Predicate Predicate::leaf(PredicateKind kind, LeafFields fields) {
  Predicate p;
  p.kind_ = kind;
  p.fields_ = std::move(fields);
  p.cost_ = kLeafCost[static_cast<unsigned>(kind)];
  return p;
}

Predicate Predicate::composite(PredicateKind kind, std::vector<Predicate> children) {
  Predicate p;
  p.kind_ = kind;
  p.children_ = std::move(children);
  if (kind == PredicateKind::Not) {
    p.cost_ = p.children_.front().cost_;
    return p;
  }
  uint64_t sum = 0;
  for (const Predicate& c : p.children_) sum = std::min<uint64_t>(sum + c.cost_, std::numeric_limits<uint32_t>::max());
  p.cost_ = static_cast<uint32_t>(sum);
  const eval::ClauseOrder order(p.children_);
  p.order_.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) p.order_[i] = order.position(i);
  return p;
}

namespace {
Predicate tag_leaf(PredicateKind kind, TagKey key, std::string text = {}, double a = 0.0, double b = 0.0) {
  return Predicate::leaf(kind, LeafFields{std::move(key), {}, std::move(text), a, b});
}
Predicate meta_leaf(PredicateKind kind, std::string key, std::string text = {}, double a = 0.0) {
  return Predicate::leaf(kind, LeafFields{{}, std::move(key), std::move(text), a, 0.0});
}
}  // namespace

Predicate Predicate::exists(TagKey key) { return tag_leaf(PredicateKind::Exists, std::move(key)); }
Predicate Predicate::equals(TagKey key, std::string value) {
  return tag_leaf(PredicateKind::Equals, std::move(key), std::move(value));
}
Predicate Predicate::numeric_at_least(TagKey key, double threshold) {
  return tag_leaf(PredicateKind::NumericAtLeast, std::move(key), {}, threshold);
}
Predicate Predicate::numeric_at_most(TagKey key, double threshold) {
  return tag_leaf(PredicateKind::NumericAtMost, std::move(key), {}, threshold);
}
Predicate Predicate::numeric_in_range(TagKey key, double min, double max) {
  return tag_leaf(PredicateKind::NumericInRange, std::move(key), {}, min, max);
}
Predicate Predicate::semver_at_least(TagKey key, std::string version) {
  return tag_leaf(PredicateKind::SemverAtLeast, std::move(key), std::move(version));
}
Predicate Predicate::semver_at_most(TagKey key, std::string version) {
  return tag_leaf(PredicateKind::SemverAtMost, std::move(key), std::move(version));
}
Predicate Predicate::semver_compatible(TagKey key, std::string version) {
  return tag_leaf(PredicateKind::SemverCompatible, std::move(key), std::move(version));
}
Predicate Predicate::string_prefix(TagKey key, std::string prefix) {
  return tag_leaf(PredicateKind::StringPrefix, std::move(key), std::move(prefix));
}
Predicate Predicate::string_matches(TagKey key, std::string pattern) {
  return tag_leaf(PredicateKind::StringMatches, std::move(key), std::move(pattern));
}
Predicate Predicate::metadata_exists(std::string key) { return meta_leaf(PredicateKind::MetadataExists, std::move(key)); }
Predicate Predicate::metadata_equals(std::string key, std::string value) {
  return meta_leaf(PredicateKind::MetadataEquals, std::move(key), std::move(value));
}
Predicate Predicate::metadata_matches(std::string key, std::string pattern) {
  return meta_leaf(PredicateKind::MetadataMatches, std::move(key), std::move(pattern));
}
Predicate Predicate::metadata_numeric_at_least(std::string key, double threshold) {
  return meta_leaf(PredicateKind::MetadataNumericAtLeast, std::move(key), {}, threshold);
}
Predicate Predicate::all_of(std::vector<Predicate> children) {
  return composite(PredicateKind::And, std::move(children));
}
Predicate Predicate::any_of(std::vector<Predicate> children) {
  return composite(PredicateKind::Or, std::move(children));
}
Predicate Predicate::negate(Predicate child) {
  std::vector<Predicate> one;
  one.push_back(std::move(child));
  return composite(PredicateKind::Not, std::move(one));
}

bool evaluate(const Predicate& p, const PredicateContext& ctx) { return eval::planned(p, ctx); }
bool evaluate_unplanned(const Predicate& p, const PredicateContext& ctx) { return eval::unplanned(p, ctx); }
bool evaluate_leaf(const Predicate& p, const PredicateContext& ctx) { return eval::leaf(p, ctx); }

uint32_t clause_cost(const Predicate& p) { return p.cost(); }

namespace {

// Unicode White_Space, the set a version component is trimmed of.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: decode forward.
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!is_unicode_space(decode_utf8_lossy(s, j))) break;
    i = j;
  }
  s.remove_prefix(i);
  // Trailing: try each sequence start from the end.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    if (!is_unicode_space(decode_utf8_lossy(s, j)) || j != s.size()) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::optional<uint64_t> version_component(std::string_view s) {
  s = trim_unicode_space(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  const size_t cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  uint64_t parts[3] = {0, 0, 0};
  size_t n = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (n == 3) return std::nullopt;
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const std::optional<uint64_t> v = version_component(piece);
    if (!v) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<double> parse_decimal_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  const char c0 = body[0];
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) {
    // Only the words are allowed to start with a letter.
    double w;
    if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
      w = std::numeric_limits<double>::infinity();
    } else if (ascii_iequals(body, "nan")) {
      w = std::numeric_limits<double>::quiet_NaN();
    } else {
      return std::nullopt;
    }
    return negative ? -w : w;
  }
  // Digits, '.', and one exponent only: from_chars would also take "0x",
  // "inf" and "nan(...)" forms, which are refused above or here.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double v = 0.0;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ptr != last) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range: overflow reads as infinity, underflow as zero. The
    // exponent's sign tells which.
    const size_t e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

RequirementClause RequirementClause::exact_tag(Tag t) {
  RequirementClause c;
  c.kind = Kind::ExactTag;
  c.tag = std::move(t);
  return c;
}
RequirementClause RequirementClause::of_predicate(capability::Predicate p) {
  RequirementClause c;
  c.kind = Kind::Predicate;
  c.predicate = std::move(p);
  return c;
}
RequirementClause RequirementClause::any_on_axis(TagAxis a) {
  RequirementClause c;
  c.kind = Kind::AnyOnAxis;
  c.axis = a;
  return c;
}
RequirementClause RequirementClause::key_present(TagKey k) {
  RequirementClause c;
  c.kind = Kind::KeyPresent;
  c.key = std::move(k);
  return c;
}

bool RequirementClause::matches(const PredicateContext& ctx) const {
  switch (kind) {
    case Kind::ExactTag:
      for (const Tag& t : ctx.tags) {
        // The separator is not part of a tag's identity here.
        if (t.kind() == tag->kind() && t.axis() == tag->axis() && t.key() == tag->key() && t.value() == tag->value())
          return true;
      }
      return false;
    case Kind::Predicate: return evaluate(*predicate, ctx);
    case Kind::AnyOnAxis:
      for (const Tag& t : ctx.tags)
        if (t.is_axis() && t.axis() == axis) return true;
      return false;
    case Kind::KeyPresent:
      return ctx.any_axis_tag(key.axis, key.key, [](std::optional<std::string_view>) { return true; });
  }
  return false;
}

const std::map<std::string, std::vector<RequirementClause>, std::less<>>& default_intent_requirements() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::vector<RequirementClause>, std::less<>>();
    (*t)["cpu-bound"] = {RequirementClause::of_predicate(
        Predicate::numeric_at_least(TagKey{TagAxis::Hardware, "cpu_cores"}, 4.0))};
    (*t)["inference"] = {RequirementClause::exact_tag(Tag::axis_flag(TagAxis::Hardware, "gpu")),
                         RequirementClause::key_present(TagKey{TagAxis::Software, "model"})};
    (*t)["ml-training"] = {RequirementClause::exact_tag(Tag::axis_flag(TagAxis::Hardware, "gpu")),
                           RequirementClause::of_predicate(
                               Predicate::numeric_at_least(TagKey{TagAxis::Hardware, "gpu.vram_gb"}, 24.0))};
    (*t)["sensor-telemetry"] = {RequirementClause::any_on_axis(TagAxis::Devices)};
    return t;
  }();
  return *table;
}

}  // namespace zor::capability
