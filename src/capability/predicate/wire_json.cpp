#include "capability/predicate/wire_json.h"

#include <array>
#include <charconv>
#include <optional>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/utf8.h"

namespace zor::capability {

namespace {

using Fail = std::string;

// A value of a text the house reader already accepted (syntax, UTF-8,
// escapes, number range, depth): reading it again needs no checks, only a
// walk. Strings are unescaped on request; nothing else is built.
// The end (one past the last character) of every string and container of a
// checked text, by start offset, found in one pass so the walk below never
// scans a value twice.
struct ValueEnds {
  std::vector<uint32_t> at;
  explicit ValueEnds(std::string_view s) : at(s.size(), 0) {
    std::vector<uint32_t> open;
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        const size_t start = i;
        ++i;
        while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        at[start] = static_cast<uint32_t>(i + 1);
      } else if (c == '{' || c == '[') {
        open.push_back(static_cast<uint32_t>(i));
      } else if (c == '}' || c == ']') {
        at[open.back()] = static_cast<uint32_t>(i + 1);
        open.pop_back();
      }
    }
  }
};

struct Member;
class JsonValue;
struct Member make_member(std::string_view raw, JsonValue key, JsonValue value);

class JsonValue {
 public:
  JsonValue(std::string_view text, size_t pos, const ValueEnds* ends) : s_(text), pos_(pos), ends_(ends) {}

  bool is_object() const { return s_[pos_] == '{'; }
  bool is_array() const { return s_[pos_] == '['; }
  bool is_string() const { return s_[pos_] == '"'; }
  bool is_null() const { return s_[pos_] == 'n'; }
  bool is_number() const { return s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9'); }
  // A number the house reader keeps as unsigned: digits only, fitting 64 bits.
  std::optional<uint64_t> unsigned_integer() const {
    if (!is_number() || s_[pos_] == '-') return std::nullopt;
    const std::string_view raw = s_.substr(pos_, end() - pos_);
    uint64_t v = 0;
    const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
    return v;
  }
  double number() const {
    const std::string_view raw = s_.substr(pos_, end() - pos_);
    double d = 0.0;
    const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (r.ec == std::errc::result_out_of_range) return raw[0] == '-' ? -0.0 : 0.0;  // underflow; overflow was refused
    return d;
  }
  std::string string() const {
    const std::string_view raw = s_.substr(pos_ + 1, end() - pos_ - 2);
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    std::string out;
    json_unescape(raw, out);  // the reader checked every escape
    return out;
  }
  std::vector<JsonValue> elements() const {
    std::vector<JsonValue> out;
    size_t i = ws(pos_ + 1);
    if (s_[i] == ']') return out;
    while (true) {
      out.emplace_back(s_, i, ends_);
      i = ws(ends_->at[i] ? ends_->at[i] : JsonValue(s_, i, ends_).end());
      if (s_[i] == ']') return out;
      i = ws(i + 1);
    }
  }
  std::vector<struct Member> members() const;
  size_t size() const { return is_array() ? elements().size() : members().size(); }
  // One past the value's last character.
  size_t end() const {
    if (ends_->at[pos_] != 0) return ends_->at[pos_];
    size_t i = pos_;
    while (i < s_.size() && s_[i] != ',' && s_[i] != '}' && s_[i] != ']' && s_[i] != ' ' && s_[i] != '\t' &&
           s_[i] != '\n' && s_[i] != '\r')
      ++i;
    return i;
  }

 private:
  size_t ws(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }
  std::string_view s_;
  size_t pos_;
  const ValueEnds* ends_;
};

// An object's member: its key as it stands in the text (unescaped only when
// it holds an escape) and its value.
struct Member {
  std::string_view raw_key;
  bool escaped;
  JsonValue key_json;
  JsonValue value;
  std::string key() const { return escaped ? key_json.string() : std::string(raw_key); }
  bool key_is(std::string_view name) const { return escaped ? key() == name : raw_key == name; }
};

Member make_member(std::string_view raw, JsonValue key, JsonValue value) {
  return Member{raw, raw.find('\\') != std::string_view::npos, key, value};
}

std::vector<Member> JsonValue::members() const {
  std::vector<Member> out;
  out.reserve(4);
  size_t i = ws(pos_ + 1);
  if (s_[i] == '}') return out;
  while (true) {
    const size_t key_start = i;
    const size_t key_end = ends_->at[i];
    const std::string_view raw = s_.substr(i + 1, key_end - i - 2);
    i = ws(key_end);
    i = ws(i + 1);  // ':'
    out.push_back(make_member(raw, JsonValue(s_, key_start, ends_), JsonValue(s_, i, ends_)));
    i = ws(JsonValue(s_, i, ends_).end());
    if (s_[i] == '}') return out;
    i = ws(i + 1);
  }
}

// A checked text and the ends of its values.
struct Document {
  std::string_view text;
  size_t start = 0;
  ValueEnds ends;
  JsonValue root() const { return JsonValue(text, start, &ends); }
};

// Checks the text with the house reader's rules (one value, whitespace
// around it, depth 127, strict syntax, UTF-8, escapes, number range).
Result<void, Fail> check_document(std::string_view text) {
  // Value ends are kept as 32-bit offsets.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return Err(Fail("document too large"));
  auto extent = json_value_extent(text, 0, JsonReadOptions{kPredicateJsonMaxDepth, DuplicateKeys::KeepAll});
  if (!extent) return Err(extent.error().display());
  size_t i = *extent;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i != text.size()) return Err(json_error_at(text, i, "trailing characters").display());
  return {};
}

size_t first_value(std::string_view text) {
  size_t start = 0;
  while (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r') ++start;
  return start;
}

// The field values of a record given as an object (by name, unknown keys
// skipped) or as an array (by position, exactly N elements).
template <size_t N>
Result<std::array<std::optional<JsonValue>, N>, Fail> record_fields(const JsonValue& v, const std::array<std::string_view, N>& names,
                                                               std::string_view what) {
  std::array<std::optional<JsonValue>, N> out{};
  if (v.is_array()) {
    auto els = v.elements();
    if (els.size() != N)
      return Err("invalid length " + std::to_string(els.size()) + ", expected " + std::string(what) + " with " +
                 std::to_string(N) + " elements");
    for (size_t i = 0; i < N; ++i) out[i] = els[i];
    return out;
  }
  if (!v.is_object()) return Err("invalid type, expected " + std::string(what));
  for (const auto& m : v.members()) {
    for (size_t i = 0; i < N; ++i) {
      if (!m.key_is(names[i])) continue;
      if (out[i]) return Err("duplicate field `" + std::string(names[i]) + "`");
      out[i] = m.value;
    }
  }
  for (size_t i = 0; i < N; ++i)
    if (!out[i]) return Err("missing field `" + std::string(names[i]) + "`");
  return out;
}

Result<std::string, Fail> read_string(const JsonValue& v) {
  if (!v.is_string()) return Err(Fail("invalid type, expected a string"));
  return v.string();
}

Result<double, Fail> read_number(const JsonValue& v) {
  if (!v.is_number()) return Err(Fail("invalid type, expected f64"));
  return v.number();
}

Result<uint32_t, Fail> read_index(const JsonValue& v) {
  const auto n = v.unsigned_integer();
  if (!n || *n > std::numeric_limits<uint32_t>::max()) return Err(Fail("invalid value, expected u32"));
  return static_cast<uint32_t>(*n);
}

Result<std::vector<uint32_t>, Fail> read_index_list(const JsonValue& v) {
  if (!v.is_array()) return Err(Fail("invalid type, expected a sequence"));
  std::vector<uint32_t> out;
  for (const JsonValue& e : v.elements()) out.push_back(ZOR_TRY(read_index(e)));
  return out;
}

Result<TagAxis, Fail> read_axis(const JsonValue& v) {
  std::string name;
  if (v.is_string()) {
    name = v.string();
  } else if (v.is_object()) {
    auto ms = v.members();
    if (ms.size() != 1) return Err(Fail("invalid length, expected an axis with one entry"));
    const JsonValue& unit = ms[0].value;
    if (!unit.is_null() && !(unit.is_object() && unit.members().empty()))
      return Err(Fail("invalid type, expected unit variant"));
    name = ms[0].key();
  } else {
    return Err(Fail("invalid type, expected an axis"));
  }
  if (auto a = axis_from_name(name)) return *a;
  return Err("unknown variant `" + name + "`, expected one of `hardware`, `software`, `devices`, `vaultmere`");
}

Result<TagKey, Fail> read_tag_key(const JsonValue& v) {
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

Result<PredicateKind, Fail> read_kind(const JsonValue& v) {
  if (!v.is_string()) return Err(Fail("invalid type, expected a kind name"));
  const std::string s = v.string();
  if (auto k = kind_from_text(s)) return *k;
  return Err("unknown variant `" + s + "`, expected one of the predicate kinds");
}

Result<void, Fail> read_field(PredicateNodeWire& n, Slot slot, const JsonValue& v) {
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

Result<PredicateNodeWire, Fail> read_node(const JsonValue& v) {
  PredicateNodeWire n;
  if (v.is_array()) {
    const auto els = v.elements();
    if (els.empty()) return Err(Fail("invalid length 0, expected a node"));
    n.kind = ZOR_TRY(read_kind(els[0]));
    const KindSpec& spec = kKindSpecs[static_cast<size_t>(n.kind)];
    if (els.size() != spec.count + 1) return Err("invalid length " + std::to_string(els.size()) + " for a node");
    for (size_t i = 0; i < spec.count; ++i) ZOR_TRY(read_field(n, spec.fields[i].slot, els[i + 1]));
    return n;
  }
  if (!v.is_object()) return Err(Fail("invalid type, expected a node"));
  // "kind" may stand anywhere, so the entries are gathered first.
  const auto members = v.members();
  bool have_kind = false;
  for (const auto& m : members) {
    if (!m.key_is("kind")) continue;
    if (have_kind) return Err(Fail("duplicate field `kind`"));
    n.kind = ZOR_TRY(read_kind(m.value));
    have_kind = true;
  }
  if (!have_kind) return Err(Fail("missing field `kind`"));
  const KindSpec& spec = kKindSpecs[static_cast<size_t>(n.kind)];
  std::array<const JsonValue*, 3> got{};
  for (const auto& m : members) {
    for (size_t i = 0; i < spec.count; ++i) {
      if (!m.key_is(spec.fields[i].name)) continue;
      if (got[i] != nullptr) return Err("duplicate field `" + std::string(spec.fields[i].name) + "`");
      got[i] = &m.value;
    }
  }
  for (size_t i = 0; i < spec.count; ++i) {
    if (got[i] == nullptr) return Err("missing field `" + std::string(spec.fields[i].name) + "`");
    ZOR_TRY(read_field(n, spec.fields[i].slot, *got[i]));
  }
  return n;
}

Result<std::vector<std::string>, Fail> string_list(const JsonValue& v) {
  if (!v.is_array()) return Err(Fail("invalid type, expected a sequence of strings"));
  std::vector<std::string> out;
  for (const JsonValue& e : v.elements()) out.push_back(ZOR_TRY(read_string(e)));
  return out;
}

Result<MetadataMap, Fail> metadata_map(const JsonValue& v) {
  if (!v.is_object()) return Err(Fail("invalid type, expected a map"));
  MetadataMap out;
  for (const auto& m : v.members()) out.insert_or_assign(m.key(), ZOR_TRY(read_string(m.value)));
  return out;
}

void append_float(std::string& out, double d) { out += json_write(nlohmann::ordered_json(d)); }

}  // namespace

Result<PredicateWire, std::string> read_predicate_wire(std::string_view text) {
  ZOR_TRY(check_document(text));
  const Document d{text, first_value(text), ValueEnds(text)};
  const JsonValue doc = d.root();
  static constexpr std::array<std::string_view, 2> kNames = {"nodes", "root_idx"};
  const auto f = ZOR_TRY(record_fields(doc, kNames, "struct PredicateWire"));
  if (!f[0]->is_array()) return Err(Fail("invalid type, expected a sequence of nodes"));
  PredicateWire w;
  const auto nodes = f[0]->elements();
  w.nodes.reserve(nodes.size());
  for (const JsonValue& n : nodes) w.nodes.push_back(ZOR_TRY(read_node(n)));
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
  ZOR_TRY(check_document(text));
  const Document d{text, first_value(text), ValueEnds(text)};
  const JsonValue doc = d.root();
  return string_list(doc);
}

Result<MetadataMap, std::string> read_metadata_map(std::string_view text) {
  ZOR_TRY(check_document(text));
  const Document d{text, first_value(text), ValueEnds(text)};
  const JsonValue doc = d.root();
  return metadata_map(doc);
}

Result<std::vector<CtxJson>, std::string> read_ctx_list(std::string_view text) {
  ZOR_TRY(check_document(text));
  const Document d{text, first_value(text), ValueEnds(text)};
  const JsonValue doc = d.root();
  if (!doc.is_array()) return Err(Fail("invalid type, expected a sequence of contexts"));
  static constexpr std::array<std::string_view, 2> kNames = {"tags", "metadata"};
  std::vector<CtxJson> out;
  for (const JsonValue& c : doc.elements()) {
    const auto f = ZOR_TRY(record_fields(c, kNames, "struct CtxJson"));
    CtxJson ctx;
    ctx.tags = ZOR_TRY(string_list(*f[0]));
    ctx.metadata = ZOR_TRY(metadata_map(*f[1]));
    out.push_back(std::move(ctx));
  }
  return out;
}

}  // namespace zor::capability
