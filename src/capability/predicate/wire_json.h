// The JSON documents of the predicate exports: the flat predicate
// (`PredicateWire`), a tag list, a metadata map and a list of candidate
// contexts.
//
// Reading is strict about shapes and lenient about unknown keys: one JSON
// value with only whitespace around it; containers nested at most 127 deep
// (skipped values included); unknown keys skipped; a field given twice, a
// missing field or a value of the wrong type fails the whole document.
// Every record may also be given as an array of its field values in
// declaration order (a node: the kind name, then its fields), with exactly
// that many elements; an axis may also be an object with one entry whose key
// is the axis name and whose value is null or {}. A node's "kind" may stand
// anywhere in its object. Reading checks shapes only: the index rules are
// the tree conversion's (wire.h).
//
// Failures are texts for logs and tests; no caller of the C interface sees
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capability/predicate/predicate.h"
#include "capability/predicate/wire.h"

namespace zor::capability {

inline constexpr size_t kPredicateJsonMaxDepth = 127;

Result<PredicateWire, std::string> read_predicate_wire(std::string_view text);
// Compact JSON: {"nodes":[{"kind":...,fields...}],"root_idx":n}; a whole
// float keeps a ".0" fraction, a non-finite one is written null.
std::string write_predicate_wire(const PredicateWire& w);

Result<std::vector<std::string>, std::string> read_tag_list(std::string_view text);
// A key given twice keeps its later value.
Result<MetadataMap, std::string> read_metadata_map(std::string_view text);

struct CtxJson {
  std::vector<std::string> tags;
  MetadataMap metadata;
};
Result<std::vector<CtxJson>, std::string> read_ctx_list(std::string_view text);

}  // namespace zor::capability
