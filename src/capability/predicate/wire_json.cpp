#include "capability/predicate/wire_json.h"

#include <array>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"

namespace zor::capability {

namespace {

using Json = nlohmann::ordered_json;
using Fail = std::string;

Result<Json, Fail> parse_document(std::string_view text) {
  auto v = json_read(text, JsonReadOptions{kPredicateJsonMaxDepth, DuplicateKeys::KeepAll});
  if (!v) return Err(v.error().display());
  return std::move(*v);
}

// The field values of a record given as an object (by name, unknown keys
// skipped) or as an array (by position, exactly N elements).
template <size_t N>
Result<std::array<Json*, N>, Fail> record_fields(Json& v, const std::array<std::string_view, N>& names,
                                                 std::string_view what) {
  std::array<Json*, N> out{};
  if (v.is_array()) {
    if (v.size() != N)
      return Err("invalid length " + std::to_string(v.size()) + ", expected " + std::string(what) + " with " +
                 std::to_string(N) + " elements");
    for (size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return Err("invalid type, expected " + std::string(what));
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (size_t i = 0; i < N; ++i) {
      if (it.key() != names[i]) continue;
      if (out[i] != nullptr) return Err("duplicate field `" + std::string(names[i]) + "`");
      out[i] = &it.value();
    }
  }
  for (size_t i = 0; i < N; ++i)
    if (out[i] == nullptr) return Err("missing field `" + std::string(names[i]) + "`");
  return out;
}

// Strings are moved out of the document, which the readers own.
Result<std::string, Fail> read_string(Json& v) {
  if (!v.is_string()) return Err(Fail("invalid type, expected a string"));
  return std::move(v.get_ref<std::string&>());
}

Result<double, Fail> read_number(const Json& v) {
  if (!v.is_number()) return Err(Fail("invalid type, expected f64"));
  return v.get<double>();
}

Result<uint32_t, Fail> read_index(const Json& v) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
    return Err(Fail("invalid value, expected u32"));
  return static_cast<uint32_t>(v.get<uint64_t>());
}

Result<std::vector<uint32_t>, Fail> read_index_list(const Json& v) {
  if (!v.is_array()) return Err(Fail("invalid type, expected a sequence"));
  std::vector<uint32_t> out;
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(ZOR_TRY(read_index(e)));
  return out;
}

Result<TagAxis, Fail> read_axis(const Json& v) {
  std::string_view name;
  std::string holder;
  if (v.is_string()) {
    holder = v.get<std::string>();
    name = holder;
  } else if (v.is_object()) {
    if (v.size() != 1) return Err(Fail("invalid length, expected an axis with one entry"));
    const auto it = v.begin();
    const Json& unit = it.value();
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) return Err(Fail("invalid type, expected unit variant"));
    holder = it.key();
    name = holder;
  } else {
    return Err(Fail("invalid type, expected an axis"));
  }
  if (auto a = axis_from_name(name)) return *a;
  return Err("unknown variant `" + std::string(name) + "`, expected one of `hardware`, `software`, `devices`, `vaultmere`");
}

Result<TagKey, Fail> read_tag_key(Json& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"axis", "key"};
  const auto f = ZOR_TRY(record_fields(v, kNames, "struct TagKey"));
  TagKey k;
  k.axis = ZOR_TRY(read_axis(*f[0]));
  k.key = ZOR_TRY(read_string(*f[1]));
  return k;
}

// Where each field of a kind goes.
enum class Slot : uint8_t { Tag, Key, Text, A, B, Children, Child };
struct FieldSpec {
  std::string_view name;
  Slot slot;
};
struct KindSpec {
  std::array<FieldSpec, 3> fields;
  size_t count;
};

constexpr std::array<KindSpec, kPredicateKindCount> kKindSpecs = {{
    {{{{"key", Slot::Tag}}}, 1},                                                // exists
    {{{{"key", Slot::Tag}, {"value", Slot::Text}}}, 2},                         // equals
    {{{{"key", Slot::Tag}, {"threshold", Slot::A}}}, 2},                        // numeric_at_least
    {{{{"key", Slot::Tag}, {"threshold", Slot::A}}}, 2},                        // numeric_at_most
    {{{{"key", Slot::Tag}, {"min", Slot::A}, {"max", Slot::B}}}, 3},            // numeric_in_range
    {{{{"key", Slot::Tag}, {"version", Slot::Text}}}, 2},                       // semver_at_least
    {{{{"key", Slot::Tag}, {"version", Slot::Text}}}, 2},                       // semver_at_most
    {{{{"key", Slot::Tag}, {"version", Slot::Text}}}, 2},                       // semver_compatible
    {{{{"key", Slot::Tag}, {"prefix", Slot::Text}}}, 2},                        // string_prefix
    {{{{"key", Slot::Tag}, {"pattern", Slot::Text}}}, 2},                       // string_matches
    {{{{"key", Slot::Key}}}, 1},                                                // metadata_exists
    {{{{"key", Slot::Key}, {"value", Slot::Text}}}, 2},                         // metadata_equals
    {{{{"key", Slot::Key}, {"pattern", Slot::Text}}}, 2},                       // metadata_matches
    {{{{"key", Slot::Key}, {"threshold", Slot::A}}}, 2},                        // metadata_numeric_at_least
    {{{{"children", Slot::Children}}}, 1},                                      // and
    {{{{"children", Slot::Children}}}, 1},                                      // or
    {{{{"child", Slot::Child}}}, 1},                                            // not
}};

Result<PredicateKind, Fail> read_kind(const Json& v) {
  if (!v.is_string()) return Err(Fail("invalid type, expected a kind name"));
  const std::string& s = v.get_ref<const std::string&>();
  if (auto k = kind_from_text(s)) return *k;
  return Err("unknown variant `" + s + "`, expected one of the predicate kinds");
}

Result<void, Fail> read_field(PredicateNodeWire& n, Slot slot, Json& v) {
  switch (slot) {
    case Slot::Tag: n.fields.tag = ZOR_TRY(read_tag_key(v)); break;
    case Slot::Key: n.fields.key = ZOR_TRY(read_string(v)); break;
    case Slot::Text: n.fields.text = ZOR_TRY(read_string(v)); break;
    case Slot::A: n.fields.a = ZOR_TRY(read_number(v)); break;
    case Slot::B: n.fields.b = ZOR_TRY(read_number(v)); break;
    case Slot::Children: n.children = ZOR_TRY(read_index_list(v)); break;
    case Slot::Child: n.children.assign(1, ZOR_TRY(read_index(v))); break;
  }
  return {};
}

Result<PredicateNodeWire, Fail> read_node(Json& v) {
  PredicateNodeWire n;
  if (v.is_array()) {
    if (v.empty()) return Err(Fail("invalid length 0, expected a node"));
    n.kind = ZOR_TRY(read_kind(v[0]));
    const KindSpec& spec = kKindSpecs[static_cast<size_t>(n.kind)];
    if (v.size() != spec.count + 1) return Err("invalid length " + std::to_string(v.size()) + " for a node");
    for (size_t i = 0; i < spec.count; ++i) ZOR_TRY(read_field(n, spec.fields[i].slot, v[i + 1]));
    return n;
  }
  if (!v.is_object()) return Err(Fail("invalid type, expected a node"));
  const Json* kind = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "kind") continue;
    if (kind != nullptr) return Err(Fail("duplicate field `kind`"));
    ZOR_TRY(read_kind(it.value()));
    kind = &it.value();
  }
  if (kind == nullptr) return Err(Fail("missing field `kind`"));
  n.kind = *read_kind(*kind);
  const KindSpec& spec = kKindSpecs[static_cast<size_t>(n.kind)];
  std::array<std::string_view, 3> names{};
  for (size_t i = 0; i < spec.count; ++i) names[i] = spec.fields[i].name;
  // The other entries are read as the kind's fields (unknown ones skipped).
  std::array<Json*, 3> got{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (size_t i = 0; i < spec.count; ++i) {
      if (it.key() != names[i]) continue;
      if (got[i] != nullptr) return Err("duplicate field `" + std::string(names[i]) + "`");
      got[i] = &it.value();
    }
  }
  for (size_t i = 0; i < spec.count; ++i) {
    if (got[i] == nullptr) return Err("missing field `" + std::string(names[i]) + "`");
    ZOR_TRY(read_field(n, spec.fields[i].slot, *got[i]));
  }
  return n;
}

Result<std::vector<std::string>, Fail> string_list(Json& v) {
  if (!v.is_array()) return Err(Fail("invalid type, expected a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (Json& e : v) out.push_back(ZOR_TRY(read_string(e)));
  return out;
}

Result<MetadataMap, Fail> metadata_map(Json& v) {
  if (!v.is_object()) return Err(Fail("invalid type, expected a map"));
  MetadataMap out;
  for (auto it = v.begin(); it != v.end(); ++it) out.insert_or_assign(it.key(), ZOR_TRY(read_string(it.value())));
  return out;
}

void append_float(std::string& out, double d) { out += json_write(Json(d)); }

}  // namespace

Result<PredicateWire, std::string> read_predicate_wire(std::string_view text) {
  Json doc = ZOR_TRY(parse_document(text));
  static constexpr std::array<std::string_view, 2> kNames = {"nodes", "root_idx"};
  const auto f = ZOR_TRY(record_fields(doc, kNames, "struct PredicateWire"));
  if (!f[0]->is_array()) return Err(Fail("invalid type, expected a sequence of nodes"));
  PredicateWire w;
  w.nodes.reserve(f[0]->size());
  for (Json& n : *f[0]) w.nodes.push_back(ZOR_TRY(read_node(n)));
  w.root_idx = ZOR_TRY(read_index(*f[1]));
  return w;
}

std::string write_predicate_wire(const PredicateWire& w) {
  std::string out = "{\"nodes\":[";
  for (size_t i = 0; i < w.nodes.size(); ++i) {
    const PredicateNodeWire& n = w.nodes[i];
    if (i) out += ',';
    out += "{\"kind\":\"";
    out += kind_text(n.kind);
    out += '"';
    const KindSpec& spec = kKindSpecs[static_cast<size_t>(n.kind)];
    for (size_t j = 0; j < spec.count; ++j) {
      out += ",\"";
      out += spec.fields[j].name;
      out += "\":";
      switch (spec.fields[j].slot) {
        case Slot::Tag:
          out += "{\"axis\":\"";
          out += axis_name(n.fields.tag.axis);
          out += "\",\"key\":";
          append_json_string(out, n.fields.tag.key);
          out += '}';
          break;
        case Slot::Key: append_json_string(out, n.fields.key); break;
        case Slot::Text: append_json_string(out, n.fields.text); break;
        case Slot::A: append_float(out, n.fields.a); break;
        case Slot::B: append_float(out, n.fields.b); break;
        case Slot::Children:
          out += '[';
          for (size_t c = 0; c < n.children.size(); ++c) {
            if (c) out += ',';
            out += std::to_string(n.children[c]);
          }
          out += ']';
          break;
        case Slot::Child: out += std::to_string(n.children.empty() ? 0u : n.children[0]); break;
      }
    }
    out += '}';
  }
  out += "],\"root_idx\":";
  out += std::to_string(w.root_idx);
  out += '}';
  return out;
}

Result<std::vector<std::string>, std::string> read_tag_list(std::string_view text) {
  Json doc = ZOR_TRY(parse_document(text));
  return string_list(doc);
}

Result<MetadataMap, std::string> read_metadata_map(std::string_view text) {
  Json doc = ZOR_TRY(parse_document(text));
  return metadata_map(doc);
}

Result<std::vector<CtxJson>, std::string> read_ctx_list(std::string_view text) {
  Json doc = ZOR_TRY(parse_document(text));
  if (!doc.is_array()) return Err(Fail("invalid type, expected a sequence of contexts"));
  static constexpr std::array<std::string_view, 2> kNames = {"tags", "metadata"};
  std::vector<CtxJson> out;
  out.reserve(doc.size());
  for (Json& c : doc) {
    const auto f = ZOR_TRY(record_fields(c, kNames, "struct CtxJson"));
    CtxJson ctx;
    ctx.tags = ZOR_TRY(string_list(*f[0]));
    ctx.metadata = ZOR_TRY(metadata_map(*f[1]));
    out.push_back(std::move(ctx));
  }
  return out;
}

}  // namespace zor::capability
