#include "capability/predicate/wire.h"

#include <array>
#include <cassert>

#include "base/compact.h"

namespace zor::capability {

namespace {

constexpr std::array<std::string_view, kPredicateKindCount> kKindTexts = {
    "exists",          "equals",          "numeric_at_least",          "numeric_at_most", "numeric_in_range",
    "semver_at_least", "semver_at_most",  "semver_compatible",         "string_prefix",   "string_matches",
    "metadata_exists", "metadata_equals", "metadata_matches",          "metadata_numeric_at_least",
    "and",             "or",              "not"};

}  // namespace

std::string_view kind_text(PredicateKind k) { return kKindTexts[static_cast<size_t>(k)]; }

std::optional<PredicateKind> kind_from_text(std::string_view text) {
  for (size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == text) return static_cast<PredicateKind>(i);
  return std::nullopt;
}

std::string PredicateWireError::display() const {
  auto num = [](uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::RootOutOfBounds: return "RootOutOfBounds { root_idx: " + num(a) + ", len: " + num(b) + " }";
    case Kind::ChildOutOfBounds: return "ChildOutOfBounds { child: " + num(a) + ", len: " + num(b) + " }";
    case Kind::CycleDetected: return "CycleDetected { parent: " + num(a) + ", child: " + num(b) + " }";
    case Kind::TooManyNodes: return "TooManyNodes { limit: " + num(a) + " }";
    case Kind::TooDeep: return "TooDeep { limit: " + num(a) + " }";
  }
  return "Empty";
}

PredicateWire to_wire(const Predicate& root) {
  struct Work {
    enum class Op : uint8_t { Visit, FinishAnd, FinishOr, FinishNot } op;
    const Predicate* node;
    size_t n;
  };
  PredicateWire w;
  std::vector<Work> work{{Work::Op::Visit, &root, 0}};
  std::vector<uint32_t> emitted;
  auto emit = [&](PredicateNodeWire node) {
    emitted.push_back(static_cast<uint32_t>(w.nodes.size()));
    w.nodes.push_back(std::move(node));
  };
  while (!work.empty()) {
    const Work item = work.back();
    work.pop_back();
    switch (item.op) {
      case Work::Op::Visit: {
        const Predicate& p = *item.node;
        if (!is_composite(p.kind())) {
          emit(PredicateNodeWire{p.kind(), p.fields(), {}});
        } else if (p.kind() == PredicateKind::Not) {
          work.push_back({Work::Op::FinishNot, nullptr, 1});
          work.push_back({Work::Op::Visit, &p.child(), 0});
        } else {
          const auto& cs = p.children();
          work.push_back({p.kind() == PredicateKind::And ? Work::Op::FinishAnd : Work::Op::FinishOr, nullptr, cs.size()});
          for (size_t i = cs.size(); i-- > 0;) work.push_back({Work::Op::Visit, &cs[i], 0});
        }
        break;
      }
      case Work::Op::FinishAnd:
      case Work::Op::FinishOr: {
        assert(emitted.size() >= item.n);
        PredicateNodeWire node;
        node.kind = item.op == Work::Op::FinishAnd ? PredicateKind::And : PredicateKind::Or;
        node.children.assign(emitted.end() - static_cast<ptrdiff_t>(item.n), emitted.end());
        emitted.resize(emitted.size() - item.n);
        emit(std::move(node));
        break;
      }
      case Work::Op::FinishNot: {
        assert(!emitted.empty() && "Not body must emit one child before FinishNot");
        PredicateNodeWire node;
        node.kind = PredicateKind::Not;
        node.children.push_back(emitted.back());
        emitted.pop_back();
        emit(std::move(node));
        break;
      }
    }
  }
  assert(!emitted.empty() && "predicate must produce at least one node");
  w.root_idx = emitted.back();
  return w;
}

namespace {

struct Rebuild {
  const PredicateWire& w;
  // When the wire form is consumed: each node's number of namings (by
  // parents, and once for the root); a leaf named once gives its texts away.
  PredicateWire* owned = nullptr;
  std::vector<uint32_t> namings;
  uint32_t made = 0;

  LeafFields leaf_fields(uint32_t i) {
    if (owned != nullptr && namings[i] == 1) return std::move(owned->nodes[i].fields);
    return w.nodes[i].fields;
  }

  Result<Predicate, PredicateWireError> node(uint32_t i, uint32_t depth) {
    const uint64_t len = w.nodes.size();
    if (i >= len) return Err(PredicateWireError{PredicateWireError::Kind::ChildOutOfBounds, i, len});
    if (depth > kMaxPredicateDepth) return Err(PredicateWireError{PredicateWireError::Kind::TooDeep, kMaxPredicateDepth, 0});
    if (++made > kMaxExpandedNodes)
      return Err(PredicateWireError{PredicateWireError::Kind::TooManyNodes, kMaxExpandedNodes, 0});
    const PredicateNodeWire& n = w.nodes[i];
    if (!is_composite(n.kind)) return Predicate::leaf(n.kind, leaf_fields(i));
    for (uint32_t c : n.children)
      if (c >= i) return Err(PredicateWireError{PredicateWireError::Kind::CycleDetected, i, c});
    if (n.kind == PredicateKind::Not) {
      // A well-formed Not has exactly one child; the readers guarantee it.
      if (n.children.size() != 1) return Err(PredicateWireError{PredicateWireError::Kind::ChildOutOfBounds, len, len});
      auto c = node(n.children[0], depth + 1);
      if (!c) return c;
      return Predicate::negate(std::move(*c));
    }
    std::vector<Predicate> cs;
    cs.reserve(n.children.size() < 64 ? n.children.size() : 64);
    for (uint32_t c : n.children) {
      auto r = node(c, depth + 1);
      if (!r) return r;
      cs.push_back(std::move(*r));
    }
    return n.kind == PredicateKind::And ? Predicate::all_of(std::move(cs)) : Predicate::any_of(std::move(cs));
  }
};

}  // namespace

Result<Predicate, PredicateWireError> from_wire(const PredicateWire& w) {
  if (w.nodes.empty()) return Err(PredicateWireError{PredicateWireError::Kind::Empty, 0, 0});
  if (w.root_idx >= w.nodes.size())
    return Err(PredicateWireError{PredicateWireError::Kind::RootOutOfBounds, w.root_idx, w.nodes.size()});
  Rebuild r{w};
  return r.node(w.root_idx, 1);
}

Result<Predicate, PredicateWireError> from_wire(PredicateWire&& w) {
  if (w.nodes.empty() || w.root_idx >= w.nodes.size()) return from_wire(static_cast<const PredicateWire&>(w));
  Rebuild r{w, &w, std::vector<uint32_t>(w.nodes.size(), 0)};
  for (const PredicateNodeWire& n : w.nodes)
    for (uint32_t c : n.children)
      if (c < w.nodes.size() && r.namings[c] < 2) ++r.namings[c];
  if (r.namings[w.root_idx] < 2) ++r.namings[w.root_idx];
  return r.node(w.root_idx, 1);
}

void append_compact(std::vector<uint8_t>& out, const PredicateWire& w) {
  CompactWriter cw(out);
  cw.write_len(w.nodes.size());
  for (const PredicateNodeWire& n : w.nodes) {
    cw.write_str(kind_text(n.kind));
    const LeafFields& f = n.fields;
    if (is_tag_kind(n.kind)) {
      cw.write_varint(static_cast<uint8_t>(f.tag.axis));
      cw.write_str(f.tag.key);
    } else if (is_metadata_kind(n.kind)) {
      cw.write_str(f.key);
    }
    switch (n.kind) {
      case PredicateKind::Exists:
      case PredicateKind::MetadataExists: break;
      case PredicateKind::Equals:
      case PredicateKind::SemverAtLeast:
      case PredicateKind::SemverAtMost:
      case PredicateKind::SemverCompatible:
      case PredicateKind::StringPrefix:
      case PredicateKind::StringMatches:
      case PredicateKind::MetadataEquals:
      case PredicateKind::MetadataMatches: cw.write_str(f.text); break;
      case PredicateKind::NumericAtLeast:
      case PredicateKind::NumericAtMost:
      case PredicateKind::MetadataNumericAtLeast: cw.write_f64(f.a); break;
      case PredicateKind::NumericInRange:
        cw.write_f64(f.a);
        cw.write_f64(f.b);
        break;
      case PredicateKind::And:
      case PredicateKind::Or:
        cw.write_len(n.children.size());
        for (uint32_t c : n.children) cw.write_u32(c);
        break;
      case PredicateKind::Not: cw.write_u32(n.children.empty() ? 0 : n.children[0]); break;
    }
  }
  cw.write_u32(w.root_idx);
}

}  // namespace zor::capability
