// The predicate exports: evaluation (plain and traced), the debug report
// over many candidates, the redaction of metadata values, the where header.
// They take no handle, use no runtime and keep nothing between calls; every
// failure is a code of the predicate family and leaves the outputs alone.
#include <array>
#include <cstring>
#include <optional>
#include <variant>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/utf8.h"
#include "capability/predicate/report.h"
#include "capability/predicate/trace.h"
#include "capability/predicate/wire.h"
#include "capability/predicate/wire_json.h"
#include "capi/call.h"
#include "capi/out.h"
#include "zor/zor.h"

namespace zor::capi {
namespace {

using capability::Predicate;
using capability::Tag;

// write_string_out writes a 64-bit length; the exports hand out size_t.
static_assert(std::is_same_v<size_t, uint64_t>);

// Measures every input up to its NUL and checks it is UTF-8, all before any
// is parsed.
template <size_t N>
bool all_utf8(std::array<std::string_view, N>& texts, std::array<const char*, N> raw) {
  for (size_t i = 0; i < N; ++i) {
    texts[i] = std::string_view(raw[i], std::strlen(raw[i]));
    if (!is_valid_utf8(texts[i])) return false;
  }
  return true;
}

std::optional<Predicate> read_predicate(std::string_view text) {
  auto wire = capability::read_predicate_wire(text);
  if (!wire) return std::nullopt;
  auto tree = capability::from_wire(std::move(*wire));
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

std::optional<std::vector<Tag>> parse_tags(const std::vector<std::string>& texts) {
  std::vector<Tag> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    auto tag = Tag::parse(t);
    if (!tag) return std::nullopt;
    out.push_back(std::move(*tag));
  }
  return out;
}

// The evaluation context of the two evaluation exports.
struct Subject {
  Predicate predicate;
  std::vector<Tag> tags;
  capability::MetadataMap metadata;
};

// Steps 2..5 shared by both evaluation exports; a code on failure.
std::variant<Subject, int32_t> read_subject(const char* p, const char* t, const char* m) {
  std::array<std::string_view, 3> texts;
  if (!all_utf8<3>(texts, {p, t, m})) return code(PredicateCode::Utf8);
  auto predicate = read_predicate(texts[0]);
  if (!predicate) return code(PredicateCode::Parse);
  auto tag_texts = capability::read_tag_list(texts[1]);
  if (!tag_texts) return code(PredicateCode::Parse);
  auto tags = parse_tags(*tag_texts);
  if (!tags) return code(PredicateCode::Parse);
  auto metadata = capability::read_metadata_map(texts[2]);
  if (!metadata) return code(PredicateCode::Parse);
  return Subject{std::move(*predicate), std::move(*tags), std::move(*metadata)};
}

// Hands out a document (our writers cannot fail, and JSON text never holds
// a NUL byte, so this is write_string_out's 0 in practice).
int32_t hand_out_document(std::string text, char** out, size_t* out_len) {
  return write_string_out(std::move(text), out, out_len);
}

// The two redaction exports: both texts checked, the key list read, then
// `redact` over the first text.
template <class Redact>
int32_t redact_export(const char* doc, const char* keys_json, char** out, size_t* out_len, Redact redact) {
  std::array<std::string_view, 2> texts;
  if (!all_utf8<2>(texts, {doc, keys_json})) return code(PredicateCode::Utf8);
  auto keys = capability::read_tag_list(texts[1]);
  if (!keys) return code(PredicateCode::Parse);
  const capability::RedactionKeys set(keys->begin(), keys->end());
  auto text = redact(texts[0], set);
  if (!text) return code(PredicateCode::Parse);
  return hand_out_document(std::move(*text), out, out_len);
}

}  // namespace
}  // namespace zor::capi

using namespace zor::capi;

extern "C" ZOR_API int32_t zor_predicate_evaluate(const char* predicate_json, const char* tags_json,
                                                  const char* metadata_json) {
  return call_unbound<PredicateCode>({predicate_json, tags_json, metadata_json}, [&]() -> int32_t {
    auto s = read_subject(predicate_json, tags_json, metadata_json);
    if (auto* rc = std::get_if<int32_t>(&s)) return *rc;
    const Subject& subject = std::get<Subject>(s);
    const zor::capability::PredicateContext ctx{subject.tags, &subject.metadata};
    return zor::capability::evaluate_unplanned(subject.predicate, ctx) ? 1 : 0;
  });
}

extern "C" ZOR_API int32_t zor_predicate_evaluate_with_trace(const char* predicate_json, const char* tags_json,
                                                             const char* metadata_json, int32_t* out_matched,
                                                             char** out_trace, size_t* out_trace_len) {
  return call_unbound<PredicateCode>(
      {predicate_json, tags_json, metadata_json, out_matched, out_trace, out_trace_len}, [&]() -> int32_t {
        auto s = read_subject(predicate_json, tags_json, metadata_json);
        if (auto* rc = std::get_if<int32_t>(&s)) return *rc;
        const Subject& subject = std::get<Subject>(s);
        const zor::capability::PredicateContext ctx{subject.tags, &subject.metadata};
        auto [matched, trace] = zor::capability::evaluate_with_trace(subject.predicate, ctx);
        *out_matched = matched ? 1 : 0;
        return hand_out_document(zor::capability::trace_json(trace), out_trace, out_trace_len);
      });
}

extern "C" ZOR_API int32_t zor_predicate_aggregate_debug_report(const char* predicate_json, const char* candidates_json,
                                                                char** out_json, size_t* out_json_len) {
  return call_unbound<PredicateCode>({predicate_json, candidates_json, out_json, out_json_len}, [&]() -> int32_t {
    std::array<std::string_view, 2> texts;
    if (!all_utf8<2>(texts, {predicate_json, candidates_json})) return code(PredicateCode::Utf8);
    auto predicate = read_predicate(texts[0]);
    if (!predicate) return code(PredicateCode::Parse);
    auto ctxs = zor::capability::read_ctx_list(texts[1]);
    if (!ctxs) return code(PredicateCode::Parse);
    std::vector<zor::capability::Candidate> candidates;
    candidates.reserve(ctxs->size());
    for (auto& c : *ctxs) {
      auto tags = parse_tags(c.tags);
      if (!tags) return code(PredicateCode::Parse);
      candidates.push_back({std::move(*tags), std::move(c.metadata)});
    }
    const auto report = zor::capability::aggregate_debug_report(*predicate, candidates);
    return hand_out_document(zor::capability::report_json(report), out_json, out_json_len);
  });
}

extern "C" ZOR_API int32_t zor_predicate_redact_metadata_keys(const char* report_json, const char* keys_json,
                                                              char** out_json, size_t* out_json_len) {
  return call_unbound<PredicateCode>({report_json, keys_json, out_json, out_json_len}, [&]() -> int32_t {
    return redact_export(report_json, keys_json, out_json, out_json_len, zor::capability::redact_report_json);
  });
}

extern "C" ZOR_API int32_t zor_predicate_redact_trace_metadata_keys(const char* trace_json, const char* keys_json,
                                                                    char** out_json, size_t* out_json_len) {
  return call_unbound<PredicateCode>({trace_json, keys_json, out_json, out_json_len}, [&]() -> int32_t {
    return redact_export(trace_json, keys_json, out_json, out_json_len, zor::capability::redact_trace_json);
  });
}

extern "C" ZOR_API int32_t zor_predicate_to_where_header(const char* predicate_json, char** out_name,
                                                         size_t* out_name_len, char** out_value,
                                                         size_t* out_value_len) {
  return call_unbound<PredicateCode>(
      {predicate_json, out_name, out_name_len, out_value, out_value_len}, [&]() -> int32_t {
        std::array<std::string_view, 1> texts;
        if (!all_utf8<1>(texts, {predicate_json})) return code(PredicateCode::Utf8);
        auto value = zor::capability::where_header_value(texts[0]);
        if (!value) return code(PredicateCode::Parse);
        const int32_t rc = write_string_out(std::string(zor::capability::kWhereHeaderName), out_name, out_name_len);
        if (rc != 0) return rc;
        const int32_t rv = write_string_out(std::move(*value), out_value, out_value_len);
        if (rv != 0) {
          zor_free_string(*out_name);
          *out_name = nullptr;
          *out_name_len = 0;
        }
        return rv;
      });
}
