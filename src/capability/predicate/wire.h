// The flat form of a predicate: the one form that crosses a boundary (the C
// predicate exports' JSON, the query plan's compact bytes, the filter
// operator's input).
//
// A `PredicateWire` is a list of nodes that name their children by index,
// plus the index of the root. Valid: the list is not empty, the root lies
// inside it and every child index reached from the root is smaller than the
// index of the node naming it (so no list describes a cycle). Unreachable
// nodes are allowed and ignored; a node named by several parents becomes one
// copy per naming in the tree.
//
// Converting to a tree is bounded: a list of a few hundred bytes in which
// every node names the previous one twice would expand to 2^n nodes, and a
// chain of Not nodes nests once per node. More than kMaxExpandedNodes nodes
// or a nesting deeper than kMaxPredicateDepth fails the conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "capability/predicate/predicate.h"

namespace zor::capability {

inline constexpr uint32_t kMaxExpandedNodes = 65536;
inline constexpr uint32_t kMaxPredicateDepth = 256;

// One flat node: a leaf's fields as in the tree, or child indices
// (And / Or: the clauses in order; Not: exactly one).
struct PredicateNodeWire {
  PredicateKind kind = PredicateKind::And;
  LeafFields fields;
  std::vector<uint32_t> children;
  friend bool operator==(const PredicateNodeWire&, const PredicateNodeWire&) = default;
};

struct PredicateWire {
  std::vector<PredicateNodeWire> nodes;
  uint32_t root_idx = 0;
  friend bool operator==(const PredicateWire&, const PredicateWire&) = default;
};

struct PredicateWireError {
  enum class Kind : uint8_t {
    Empty,
    RootOutOfBounds,   // a = root_idx, b = len
    ChildOutOfBounds,  // a = child, b = len
    CycleDetected,     // a = parent, b = child
    TooManyNodes,      // a = the limit on expanded nodes
    TooDeep,           // a = the limit on nesting depth
  };
  Kind kind = Kind::Empty;
  uint64_t a = 0;
  uint64_t b = 0;

  // "Empty", "RootOutOfBounds { root_idx: 1, len: 1 }",
  // "CycleDetected { parent: 2, child: 3 }", "TooManyNodes { limit: 65536 }".
  std::string display() const;
  friend bool operator==(const PredicateWireError&, const PredicateWireError&) = default;
};

// The flat form of a tree in post-order: children before parents, the root
// last, one node per tree node. Built with an explicit work stack.
PredicateWire to_wire(const Predicate& p);
// The validating conversion back to a tree (see the header comment). The
// second form consumes the wire form, moving texts out of it.
Result<Predicate, PredicateWireError> from_wire(const PredicateWire& w);
Result<Predicate, PredicateWireError> from_wire(PredicateWire&& w);

// The kind texts of the flat form: "exists" ... "not".
std::string_view kind_text(PredicateKind k);
std::optional<PredicateKind> kind_from_text(std::string_view text);

// Compact bytes, as the plan encoding writes them: node count; per node its
// kind text (length-prefixed) and fields in order (a tag key as its axis
// number then its key; texts length-prefixed; floats 8 bytes little-endian;
// a child list as count then indices; a single child index); root_idx.
void append_compact(std::vector<uint8_t>& out, const PredicateWire& w);

}  // namespace zor::capability
