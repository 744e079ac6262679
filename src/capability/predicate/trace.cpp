#include "capability/predicate/trace.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>

#include "base/debug_text.h"
#include "base/json_write.h"
#include "capability/predicate/predicate_eval.h"
#include "capability/predicate/wire.h"
#include "capability/predicate/wire_json.h"

namespace zor::capability {

std::string label_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round trip in fixed notation: a large whole number is written
  // out in full, a whole value gets no fraction.
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// Unprintable (controls, format characters, separators other than the
// space, surrogates, private use, unassigned) and combining characters.
bool unprintable_or_combining(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

// A prefix or pattern between double quotes, escaped for a label.
std::string quoted_label(std::string_view text) { return debug_str(text, unprintable_or_combining); }

}  // namespace

std::string node_label(const Predicate& p) {
  const LeafFields& f = p.fields();
  const std::string key = std::string(axis_name(f.tag.axis)) + "." + f.tag.key;
  switch (p.kind()) {
    case PredicateKind::Exists: return "Exists(" + key + ")";
    case PredicateKind::Equals: return "Equals(" + key + "=" + f.text + ")";
    case PredicateKind::NumericAtLeast: return "NumericAtLeast(" + key + " >= " + label_number(f.a) + ")";
    case PredicateKind::NumericAtMost: return "NumericAtMost(" + key + " <= " + label_number(f.a) + ")";
    case PredicateKind::NumericInRange:
      return "NumericInRange(" + key + " in [" + label_number(f.a) + ", " + label_number(f.b) + "])";
    case PredicateKind::SemverAtLeast: return "SemverAtLeast(" + key + " >= " + f.text + ")";
    case PredicateKind::SemverAtMost: return "SemverAtMost(" + key + " <= " + f.text + ")";
    case PredicateKind::SemverCompatible: return "SemverCompatible(" + key + " ~= " + f.text + ")";
    case PredicateKind::StringPrefix: return "StringPrefix(" + key + " starts with " + quoted_label(f.text) + ")";
    case PredicateKind::StringMatches: return "StringMatches(" + key + " contains " + quoted_label(f.text) + ")";
    case PredicateKind::MetadataExists: return "MetadataExists(" + f.key + ")";
    case PredicateKind::MetadataEquals: return "MetadataEquals(" + f.key + "=" + f.text + ")";
    case PredicateKind::MetadataMatches: return "MetadataMatches(" + f.key + " contains " + quoted_label(f.text) + ")";
    case PredicateKind::MetadataNumericAtLeast:
      return "MetadataNumericAtLeast(" + f.key + " >= " + label_number(f.a) + ")";
    case PredicateKind::And: return "And(" + std::to_string(p.children().size()) + " clauses)";
    case PredicateKind::Or: return "Or(" + std::to_string(p.children().size()) + " clauses)";
    case PredicateKind::Not: return "Not";
  }
  return {};
}

namespace {

PredicateTrace traced(const Predicate& p, const PredicateContext& ctx) {
  PredicateTrace t;
  t.label = node_label(p);
  switch (p.kind()) {
    case PredicateKind::Not: {
      t.children.push_back(traced(p.child(), ctx));
      t.result = !t.children.back().result;
      return t;
    }
    case PredicateKind::And:
    case PredicateKind::Or: {
      const bool stop = p.kind() == PredicateKind::Or;
      t.result = !stop;
      for (uint32_t pos : p.planned_order()) {
        t.children.push_back(traced(p.children()[pos], ctx));
        if (t.children.back().result == stop) {
          t.result = stop;
          break;
        }
      }
      return t;
    }
    default: t.result = eval::leaf(p, ctx); return t;
  }
}

void append_trace(std::string& out, const PredicateTrace& t) {
  out += "{\"children\":[";
  for (size_t i = 0; i < t.children.size(); ++i) {
    if (i) out += ',';
    append_trace(out, t.children[i]);
  }
  out += "],\"label\":";
  append_json_string(out, t.label);
  out += ",\"result\":";
  out += t.result ? "true" : "false";
  out += '}';
}

}  // namespace

std::pair<bool, PredicateTrace> evaluate_with_trace(const Predicate& p, const PredicateContext& ctx) {
  PredicateTrace t = traced(p, ctx);
  const bool r = t.result;
  return {r, std::move(t)};
}

std::string trace_json(const PredicateTrace& t) {
  std::string out;
  append_trace(out, t);
  return out;
}

Result<std::string, WhereHeaderError> where_header_value(std::string_view predicate_json) {
  auto wire = read_predicate_wire(predicate_json);
  if (!wire) return Err(WhereHeaderError::Parse);
  auto tree = from_wire(std::move(*wire));
  if (!tree) return Err(WhereHeaderError::Parse);
  std::string text = write_predicate_wire(to_wire(*tree));
  if (text.size() > WHERE_HEADER_MAX_BYTES) return Err(WhereHeaderError::TooLong);
  return text;
}

}  // namespace zor::capability
