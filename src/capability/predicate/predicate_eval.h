// The evaluation of predicate.h written once over any context type, so the
// query filter can test rows through its own flat row view without building
// `Tag` values. A context type offers:
//
//   template <class F> bool any_axis_tag(TagAxis, std::string_view key, F pass)
//       calls pass(value) for each axis tag with that axis and key, in list
//       order (value: the text, or nullopt for a tag without one) and
//       answers true at the first call that does;
//   std::optional<std::string_view> metadata_value(std::string_view key)
//
// Include this only where a new context type is evaluated.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "capability/predicate/predicate.h"

namespace zor::capability::eval {

// The semantic version test of one tag value against the node's own version.
inline bool version_passes(PredicateKind kind, const Version& want, const Version& have) {
  switch (kind) {
    case PredicateKind::SemverAtLeast: return have >= want;
    case PredicateKind::SemverAtMost: return have <= want;
    default: break;
  }
  if (want.major > 0) return have.major == want.major && (have.minor > want.minor || (have.minor == want.minor && have.patch >= want.patch));
  if (want.minor > 0) return have.major == 0 && have.minor == want.minor && have.patch >= want.patch;
  return have.major == 0 && have.minor == 0 && have.patch == want.patch;
}

template <class Ctx>
bool leaf(const Predicate& p, const Ctx& ctx) {
  const LeafFields& f = p.fields();
  const TagAxis axis = f.tag.axis;
  const std::string_view key = f.tag.key;
  const std::string_view text = f.text;
  switch (p.kind()) {
    case PredicateKind::Exists:
      return ctx.any_axis_tag(axis, key, [](std::optional<std::string_view>) { return true; });
    case PredicateKind::Equals:
      return ctx.any_axis_tag(axis, key, [&](std::optional<std::string_view> v) { return v && *v == text; });
    case PredicateKind::NumericAtLeast:
    case PredicateKind::NumericAtMost:
    case PredicateKind::NumericInRange: {
      const PredicateKind k = p.kind();
      return ctx.any_axis_tag(axis, key, [&](std::optional<std::string_view> v) {
        if (!v) return false;
        const std::optional<double> x = parse_decimal_float(*v);
        if (!x) return false;
        if (k == PredicateKind::NumericAtLeast) return *x >= f.a;
        if (k == PredicateKind::NumericAtMost) return *x <= f.a;
        return f.a <= *x && *x <= f.b;
      });
    }
    case PredicateKind::SemverAtLeast:
    case PredicateKind::SemverAtMost:
    case PredicateKind::SemverCompatible: {
      const std::optional<Version> want = parse_version(text);
      if (!want) return false;
      const PredicateKind k = p.kind();
      return ctx.any_axis_tag(axis, key, [&](std::optional<std::string_view> v) {
        if (!v) return false;
        const std::optional<Version> have = parse_version(*v);
        return have && version_passes(k, *want, *have);
      });
    }
    case PredicateKind::StringPrefix:
      return ctx.any_axis_tag(axis, key, [&](std::optional<std::string_view> v) { return v && v->starts_with(text); });
    case PredicateKind::StringMatches:
      return ctx.any_axis_tag(axis, key,
                              [&](std::optional<std::string_view> v) { return v && v->find(text) != std::string_view::npos; });
    case PredicateKind::MetadataExists: return ctx.metadata_value(f.key).has_value();
    case PredicateKind::MetadataEquals: {
      const auto v = ctx.metadata_value(f.key);
      return v && *v == text;
    }
    case PredicateKind::MetadataMatches: {
      const auto v = ctx.metadata_value(f.key);
      return v && v->find(text) != std::string_view::npos;
    }
    case PredicateKind::MetadataNumericAtLeast: {
      const auto v = ctx.metadata_value(f.key);
      if (!v) return false;
      const std::optional<double> x = parse_decimal_float(*v);
      return x && *x >= f.a;
    }
    case PredicateKind::And:
    case PredicateKind::Or:
    case PredicateKind::Not: break;
  }
  // A composite handed to the leaf test is a programming error of the caller.
  std::abort();
}

// (cost, position) pairs of a composite's children, cheapest first, ties by
// position, computed once when the composite is made. Eight pairs live on
// the stack; more take one heap buffer.
class ClauseOrder {
 public:
  explicit ClauseOrder(const std::vector<Predicate>& children) : n_(children.size()) {
    if (n_ > kInline) heap_.resize(n_);
    Pair* p = data();
    for (size_t i = 0; i < n_; ++i) p[i] = Pair{clause_cost(children[i]), static_cast<uint32_t>(i)};
    if (n_ <= 1) return;
    if (n_ <= 20) {
      for (size_t i = 1; i < n_; ++i) {
        const Pair x = p[i];
        size_t j = i;
        while (j > 0 && x < p[j - 1]) {
          p[j] = p[j - 1];
          --j;
        }
        p[j] = x;
      }
    } else {
      std::sort(p, p + n_);  // positions make every pair distinct
    }
  }
  size_t size() const { return n_; }
  uint32_t position(size_t i) const { return data()[i].pos; }

 private:
  struct Pair {
    uint32_t cost;
    uint32_t pos;
    friend bool operator<(const Pair& a, const Pair& b) { return a.cost != b.cost ? a.cost < b.cost : a.pos < b.pos; }
  };
  static constexpr size_t kInline = 8;
  Pair* data() { return n_ > kInline ? heap_.data() : inline_.data(); }
  const Pair* data() const { return n_ > kInline ? heap_.data() : inline_.data(); }
  size_t n_;
  std::array<Pair, kInline> inline_{};
  std::vector<Pair> heap_;
};

template <class Ctx>
bool planned(const Predicate& root, const Ctx& ctx) {
  const Predicate* p = &root;
  bool flip = false;
  while (p->kind() == PredicateKind::Not) {
    p = &p->child();
    flip = !flip;
  }
  bool result;
  if (p->kind() == PredicateKind::And || p->kind() == PredicateKind::Or) {
    const bool stop = p->kind() == PredicateKind::Or;
    const auto& children = p->children();
    result = !stop;
    for (uint32_t pos : p->planned_order()) {
      if (planned(children[pos], ctx) == stop) {
        result = stop;
        break;
      }
    }
  } else {
    result = leaf(*p, ctx);
  }
  return result != flip;
}

template <class Ctx>
bool unplanned(const Predicate& root, const Ctx& ctx) {
  const Predicate* p = &root;
  bool flip = false;
  while (p->kind() == PredicateKind::Not) {
    p = &p->child();
    flip = !flip;
  }
  bool result;
  if (p->kind() == PredicateKind::And || p->kind() == PredicateKind::Or) {
    const bool stop = p->kind() == PredicateKind::Or;
    result = !stop;
    for (const Predicate& c : p->children()) {
      if (unplanned(c, ctx) == stop) {
        result = stop;
        break;
      }
    }
  } else {
    result = leaf(*p, ctx);
  }
  return result != flip;
}

}  // namespace zor::capability::eval
