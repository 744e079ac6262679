// The query layer piece by piece: failure texts, plan bytes, row keys and
// payloads, the row view, aggregates, windows and joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "capability/predicate/predicate_eval.h"
#include "capability/predicate/wire.h"
#include "querda/aggregate.h"
#include "querda/error.h"
#include "querda/filter.h"
#include "querda/join.h"
#include "querda/plan_encoding.h"
#include "querda/row_json.h"
#include "querda/row_key.h"
#include "querda/window.h"

namespace zor::querda {
namespace operators_test {

using capability::Predicate;
using capability::TagAxis;
using capability::TagKey;

ResultRow row(uint64_t origin, uint64_t seq, std::string_view payload = "") {
  return ResultRow{origin, seq, Bytes::copy_from(payload)};
}

std::vector<uint8_t> bytes_of(const ResultRow& r) { return std::vector<uint8_t>(r.payload.begin(), r.payload.end()); }

AggregateRowPayload agg(const ResultRow& r) {
  auto a = decode_aggregate_row(r.payload.span());
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return a ? *a : AggregateRowPayload{};
}

TEST(QuerdaError, Texts) {
  QuerdaQueryError e;
  e.kind = QuerdaQueryError::Kind::HistoricalRangeUnavailable;
  e.chain = 42;
  e.requested = {5, 9};
  e.available = {{0, 4}, {12, 20}};
  EXPECT_EQ(e.display(),
            "no holder for chain 0x2a seq range SeqNum(5)..SeqNum(9) (available: [SeqNum(0)..SeqNum(4), "
            "SeqNum(12)..SeqNum(20)])");
  e.available.clear();
  EXPECT_TRUE(e.display().ends_with("(available: [])"));
  QuerdaQueryError d;
  d.kind = QuerdaQueryError::Kind::LineageMaxDepthExceeded;
  d.chain = 255;
  d.count = 16;
  EXPECT_EQ(d.display(), "lineage walk for 0xff exceeded max_depth=16");
  QuerdaQueryError b;
  b.kind = QuerdaQueryError::Kind::QueryBudgetExceeded;
  b.budget = QueryBudgetKind::MaxDuration;
  b.count = 1500;
  b.limit = 1000;
  EXPECT_EQ(b.display(), "query budget exceeded (MaxDuration): used=1500 limit=1000");
  EXPECT_EQ(QuerdaQueryError::executor(0, "x").display(), "executor error on node 0x0: x");
  EXPECT_EQ(QuerdaQueryError::join_memory(268435456, "broadcast-hash").display(),
            "join memory exceeded threshold=268435456 bytes for broadcast-hash");
  EXPECT_EQ(QuerdaQueryError::cancelled().display(), "query cancelled");
  EXPECT_EQ(QuerdaQueryError::planner("p").kind_name(), "planner_error");
  QuerdaQueryError u;
  u.kind = QuerdaQueryError::Kind::Unauthorized;
  EXPECT_EQ(u.kind_name(), "unknown");
  EXPECT_EQ(u.display(), "caller is not authorized to read one of the chains in this query");
}

TEST(QuerdaPlan, CanonicalBytes) {
  std::vector<uint8_t> out;
  encode_plan(*node(AtRead{1, 300}), out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 172, 2, 0, 0, 0}));

  out.clear();
  encode_plan(*node(Filter{node(AtRead{1, 300}), capability::to_wire(Predicate::exists(TagKey{TagAxis::Hardware, "gpu"}))}),
              out);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 0, 1, 172, 2, 0, 0, 0, 1, 6, 'e', 'x', 'i', 's', 't', 's', 0, 3, 'g', 'p',
                                       'u', 0, 0, 0, 0}));

  out.clear();
  encode_plan(*node(AggregateCount{node(LatestRead{7}), JoinKeyMode::origin()}), out);
  EXPECT_EQ(out, (std::vector<uint8_t>{5, 2, 7, 0, 0, 0, 1, 0, 0, 0, 0}));

  auto a = node(AtRead{1, 2});
  auto b = node(AtRead{1, 2});
  b->cost.latency_ms = 1;
  std::vector<uint8_t> ea, eb;
  encode_plan(*a, ea);
  encode_plan(*b, eb);
  EXPECT_NE(ea, eb);

  out.clear();
  encode_plan(*node(HashJoin{node(LatestRead{1}), node(LatestRead{2}), JoinKeyMode::field("u"), JoinKind::FullOuter,
                             JoinStrategy::SortMerge, Duration{5, 7}}),
              out);
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 2, 1, 0, 0, 0, 2, 2, 0, 0, 0, 3, 1, 'u', 3, 1, 5, 7, 0, 0, 0}));
}

TEST(QuerdaRowKey, KeysProjectionsNumbers) {
  EXPECT_EQ(*row_key(row(0, 256), JoinKeyMode::seq()), std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_LT(*row_key(row(0, 256), JoinKeyMode::seq()), *row_key(row(0, 1), JoinKeyMode::seq()));
  EXPECT_EQ(*row_key(row(3, 4), JoinKeyMode::field("origin,seq")), *row_key(row(3, 4), JoinKeyMode::origin_seq()));
  EXPECT_EQ(*row_key(row(3, 4, R"({"origin":{"x":1}})"), JoinKeyMode::field("origin.x")), "1");

  struct Case {
    const char* payload;
    const char* path;
    std::optional<std::string> projection;
    std::optional<double> number;
  };
  const Case cases[] = {
      {R"({"a":5})", "a", "5", 5.0},
      {R"({"a":5.0})", "a", "5.0", 5.0},
      {R"({"a":"5"})", "a", "\"5\"", std::nullopt},
      {R"({"a":"12"})", "a", "\"12\"", std::nullopt},
      {R"({"a":true})", "a", "true", 1.0},
      {R"({"a":false})", "a", "false", 0.0},
      {R"({"a":null})", "a", "null", std::nullopt},
      {R"({"a":{"y":1,"x":[2,{"b":1,"a":0}]}})", "a", R"({"x":[2,{"a":0,"b":1}],"y":1})", std::nullopt},
      {R"({"a":[{"b":1}]})", "a.b", std::nullopt, std::nullopt},
      {R"({"a":{"b":"\u0041\n"}})", "a.b", "\"A\\n\"", std::nullopt},
      {R"({"a":1,"a":2})", "a", "2", 2.0},
      {R"({"a":{"b":1},"a":{"c":2}})", "a.b", std::nullopt, std::nullopt},
      {R"({"a":-0})", "a", "-0.0", -0.0},
      {R"({"a":1e2})", "a", "100.0", 100.0},
      {R"({"a":18446744073709551616})", "a", "1.8446744073709552e+19", 18446744073709551616.0},
      {R"({"a":-9223372036854775808})", "a", "-9223372036854775808", -9223372036854775808.0},
      {R"({"":{"":3}})", ".", "3", 3.0},
      {R"({"a":1} x)", "a", std::nullopt, std::nullopt},
      {R"({"a":1e400})", "a", std::nullopt, std::nullopt},
      {R"({"a":"\ud800"})", "a", std::nullopt, std::nullopt},
      {"{\"a\":\"\xff\"}", "a", std::nullopt, std::nullopt},
      {R"({"a":01})", "a", std::nullopt, std::nullopt},
      {"not json", "a", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ResultRow r = row(1, 2, c.payload);
    EXPECT_EQ(canonical_projection(r, c.path), c.projection) << c.payload;
    EXPECT_EQ(extract_numeric(r, c.path), c.number) << c.payload;
  }
  EXPECT_EQ(*canonical_projection(row(255, 0), "origin"), "00000000000000ff");
  EXPECT_EQ(*canonical_projection(row(255, 0), "seq"), "0");
  EXPECT_EQ(*extract_numeric(row(255, 7), "seq"), 7.0);
  // Nesting: 128 levels read, 129 do not.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels - 1; ++i) s += "{\"a\":";
    s += "{\"v\":1}";
    for (int i = 0; i < levels - 1; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(canonical_projection(row(0, 0, nested(128)), "a"));
  EXPECT_TRUE(json_read(nested(128)));
  EXPECT_FALSE(canonical_projection(row(0, 0, nested(129)), "a"));
  EXPECT_FALSE(json_read(nested(129)));
}

TEST(QuerdaRowKey, PayloadBytes) {
  EXPECT_EQ(bytes_of(encode_aggregate_row(std::nullopt, {AggregateValue::Kind::Count, 3, std::nullopt})),
            (std::vector<uint8_t>{0x00, 0x00, 0x03}));
  EXPECT_EQ(bytes_of(encode_aggregate_row(GroupKey{GroupKey::Form::Origin, 16, 0},
                                          {AggregateValue::Kind::DistinctCount, 2, std::nullopt})),
            (std::vector<uint8_t>{0x01, 0x00, 0x10, 0x05, 0x02}));
  EXPECT_EQ(bytes_of(encode_aggregate_row(std::nullopt, {AggregateValue::Kind::Sum, 0, 1.5})),
            (std::vector<uint8_t>{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  const ResultRow left = row(1, 2, "ab");
  const ResultRow j = encode_joined_row(&left, nullptr);
  EXPECT_EQ(bytes_of(j), (std::vector<uint8_t>{0x01, 0x01, 0x02, 0x02, 0x61, 0x62, 0x00}));
  EXPECT_EQ(j.origin, 0u);
  EXPECT_EQ(j.seq, 0u);
  auto back = decode_joined_row(j.payload.span());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->left, left);
  EXPECT_FALSE(back->right);
  const AggregateRowPayload pair = agg(encode_aggregate_row(GroupKey{GroupKey::Form::OriginSeq, 3, 300},
                                                            {AggregateValue::Kind::Percentile, 0, std::nullopt}));
  EXPECT_EQ(pair.group, (GroupKey{GroupKey::Form::OriginSeq, 3, 300}));
  EXPECT_FALSE(pair.value.number);
}

// The row view built by the exact reader (the house JSON reader, members in
// name order) as the reference for the one-pass scanner.
std::vector<std::pair<std::string, std::string>> reference_view(const ResultRow& r) {
  char origin[17];
  std::snprintf(origin, sizeof origin, "%016llx", static_cast<unsigned long long>(r.origin));
  std::vector<std::pair<std::string, std::string>> out = {{"origin", origin}, {"seq", std::to_string(r.seq)}};
  auto doc = json_read(r.payload.view(), JsonReadOptions{128, DuplicateKeys::LastWins});
  if (!doc || !doc->is_object()) return out;
  std::function<void(const nlohmann::ordered_json&, std::string)> walk = [&](const nlohmann::ordered_json& o,
                                                                             std::string prefix) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      const auto& v = o.at(k);
      const std::string name = prefix + k;
      if (v.is_object()) walk(v, name + ".");
      else if (v.is_boolean()) out.emplace_back(name, v.get<bool>() ? "true" : "false");
      else if (v.is_number_float()) out.emplace_back(name, json_write(v));
      else if (v.is_number()) out.emplace_back(name, v.dump());
      else if (v.is_string()) out.emplace_back(name, v.get<std::string>());
    }
  };
  walk(*doc, "");
  return out;
}

TEST(QuerdaFilter, RowViewMatchesTheHouseReader) {
  const char* payloads[] = {
      R"({"b":1,"a":{"y":"x","x":[1,{"z":2}],"n":null},"c":true,"d":2.50,"e":"q\"\u00e9"})",
      R"({"meta":{"region":"eu"},"amount":500,"seq":"s","origin":false})",
      R"({"a.b":1,"a":{"b":2}})",
      R"({"k":1,"k":{"z":3}})",
      R"({})",
      R"([1,2])",
      R"("text")",
      R"({"a":1,})",
      "{\"a\":\"\xc3\"}",
      R"({"big":123456789012345678901234567890,"neg":-5,"f":1E-2})",
  };
  RowView view;
  for (const char* p : payloads) {
    const ResultRow r = row(0xabc, 77, p);
    view.read(r);
    auto got = view.entries();
    auto want = reference_view(r);
    // The scanner keeps document order; the view's meaning is order-free
    // when names are distinct, and the reference order otherwise.
    std::sort(got.begin() + 2, got.end());
    std::sort(want.begin() + 2, want.end());
    EXPECT_EQ(got, want) << p;
  }
}

// A payload of nested objects over a few names (some holding a "." or an
// escape), with scalars of every kind, and every third one with a byte
// changed at random.
std::string generated_payload(std::mt19937_64& rng, int i) {
  static const char* scalars[] = {"1", "-0", "2.5", "1e3", "-12", "18446744073709551615", "18446744073709551616",
                                  "true", "false", "null", "\"s\"", "\"\\u00e9\\n\"", "\"a.b\"", "[1,{\"x\":2}]", "{}"};
  static const char* keys[] = {"a", "b", "seq", "origin", "a.b", "c", "\\u0061"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    if (depth == 0 || rng() % 3 == 0) return scalars[rng() % std::size(scalars)];
    std::string o = "{";
    const int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      if (k) o += ",";
      o += std::string("\"") + keys[rng() % std::size(keys)] + "\":" + value(depth - 1);
    }
    return o + "}";
  };
  std::string p = value(3);
  if (i % 3 == 0 && !p.empty()) p[rng() % p.size()] = "{}[]\",:x0 \\"[rng() % 12];
  return p;
}

// The one-pass scanner against the house reader on generated payloads, whole
// and with random bytes changed.
TEST(QuerdaFilter, ScannerAgreesWithTheHouseReaderOnGeneratedPayloads) {
  std::mt19937_64 rng(99);
  RowView view;
  for (int i = 0; i < 3000; ++i) {
    const std::string p = generated_payload(rng, i);
    const ResultRow r = row(5, 6, p);
    view.read(r);
    auto got = view.entries();
    auto want = reference_view(r);
    std::sort(got.begin() + 2, got.end());
    std::sort(want.begin() + 2, want.end());
    ASSERT_EQ(got, want) << p;
    for (const char* path : {"a", "a.b", "b", "c"}) {
      // The reference: the house reader's document, walked member by member.
      std::optional<std::string> ref;
      auto doc = json_read(p, JsonReadOptions{128, DuplicateKeys::LastWins});
      if (doc) {
        const nlohmann::ordered_json* at = &*doc;
        for (const auto& seg : split_path(path)) {
          if (at == nullptr || !at->is_object() || !at->contains(seg)) {
            at = nullptr;
            break;
          }
          at = &(*at)[seg];
        }
        if (at != nullptr) {
          auto v = find_path(p, split_path(path));
          ASSERT_TRUE(v) << p << " " << path;
          ref = canonical_json(*v);
          EXPECT_TRUE(json_strict_equal(*json_read(*ref), *at)) << p << " " << path << " " << *ref;
        }
      }
      EXPECT_EQ(canonical_projection(r, path), ref) << p << " " << path;
    }
  }
}

// Every value the view gives for `name`, as metadata (the last) and as tags
// (all, in order).
std::pair<std::optional<std::string>, std::vector<std::string>> answers(const RowView& v, const std::string& name) {
  std::optional<std::string> meta;
  if (auto m = v.metadata_value(name)) meta = std::string(*m);
  std::vector<std::string> tags;
  v.any_axis_tag(TagAxis::Vaultmere, name, [&](std::optional<std::string_view> t) {
    tags.emplace_back(t.value_or("<none>"));
    return false;
  });
  return {meta, tags};
}

// A view made for a predicate reads only the names it asks about; for those
// names it must answer exactly as the view that reads every leaf, on
// payloads chosen to trip a lazy reader and on generated ones.
TEST(QuerdaFilter, PredicateViewAnswersAsTheFullView) {
  const std::vector<std::string> names = {"a", "a.b", "a.b.c", "meta.region", "amount", "seq", "origin", "", "x..y",
                                          "deep.k", "e"};
  std::vector<Predicate> asks;
  for (const auto& n : names) asks.push_back(Predicate::metadata_exists(n));
  asks.push_back(Predicate::exists(TagKey{TagAxis::Vaultmere, "c"}));  // a tag name as well
  const Predicate all = Predicate::any_of(asks);
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = "{\"deep\":" + std::string(128, '[') + std::string(128, ']') + ",\"a\":1}";
  const std::vector<std::string> payloads = {
      R"({"meta":{"region":"eu","tier":"gold"},"amount":500,"user":"u1"})",
      R"({"a":{"b":{"c":"\u00e9\n\"q\\"}},"e":"\ud83d\ude00"})",      // escapes, a surrogate pair
      R"({"a":{"b":1},"a":{"c":2}})",                                 // the later member replaces the earlier
      R"({"a":1,"a":{"b":2}})",
      R"({"z":1,"z":2,"a":3})",                                       // a repeat on no wanted path
      R"({"a.b":1,"a":{"b":2}})",                                     // two ways to one name
      R"({"a":{"b.c":5}})",
      R"({"q.r":1,"a":7})",                                           // a dotted name on no wanted path
      R"({"x":{"":{"y":4}},"":"empty"})",
      R"({"a":[{"b":1}],"meta":null,"amount":null})",                 // arrays and null give nothing
      R"({"amount":1E+2,"a":-0,"e":1.50,"seq":18446744073709551616,"origin":-9223372036854775808})",
      R"({"amount":123456789012345678901234567890,"a":1e-400})",      // big integer, underflow
      R"({"amount":1e400})",                                          // beyond the double range
      R"({"amount":5,})",                                             // bad syntax after a wanted leaf
      R"({"amount":5} x)",
      "{\"a\":\"\xc3\"}",                                            // bad UTF-8
      R"({"a":"\ud800"})",                                           // lone surrogate
      R"({"meta":{"region":"eu"},"b":"\ud800"})",                     // lone surrogate on no wanted path
      R"({"a\u002eb":3})",                                            // an escaped dot
      R"({"\u0061":{"b":9}})",
      "{\"deep\":" + deep + ",\"a\":1}",
      too_deep,
      R"([{"a":1}])",
      R"("a")",
      "",
      R"({"a":tru})",
      R"({"a":"unterminated)",
      R"({"a":{"b":{"c":1})",
  };
  RowView full;
  RowView named(all);
  auto check = [&](const std::string& p) {
    const ResultRow r = row(0xfeed, 42, p);
    full.read(r);
    named.read(r);
    for (const auto& n : names) EXPECT_EQ(answers(named, n), answers(full, n)) << p << " name " << n;
    EXPECT_EQ(answers(named, "c").second, answers(full, "c").second) << p;
    EXPECT_EQ(capability::eval::planned(all, named), capability::eval::planned(all, full)) << p;
  };
  for (const auto& p : payloads) check(p);
  // Spot checks against values worked out by hand.
  named.read(row(1, 2, payloads[2]));
  EXPECT_FALSE(named.metadata_value("a.b"));
  named.read(row(1, 2, payloads[10]));
  EXPECT_EQ(named.metadata_value("amount"), "100.0");
  EXPECT_EQ(named.metadata_value("seq"), "1.8446744073709552e+19");
  named.read(row(1, 2, payloads[12]));
  EXPECT_EQ(named.metadata_value("seq"), "2") << "not JSON: the intrinsic seq";
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) check(generated_payload(rng, i));
}

TEST(QuerdaFilter, KeepsMatchingRows) {
  using capability::to_wire;
  const TagKey origin_key{TagAxis::Vaultmere, "origin"};
  std::vector<ResultRow> rows = {row(1, 7, R"({"x":1})"), row(1, 7, R"({"seq":8})"), row(1, 8, "not json"),
                                 row(2, 7, R"({"a":{"b":null}})"), row(2, 9, R"({"a":{"b":"v"}})"),
                                 row(2, 10, R"({"a":[{"b":1}]})")};
  auto seq7 = filter_rows(rows, to_wire(Predicate::metadata_equals("seq", "7")));
  ASSERT_TRUE(seq7);
  ASSERT_EQ(seq7->size(), 2u);
  EXPECT_EQ((*seq7)[0].payload.view(), R"({"x":1})");
  EXPECT_EQ((*seq7)[1].origin, 2u);
  EXPECT_EQ(filter_rows(rows, to_wire(Predicate::exists(origin_key)))->size(), rows.size());
  auto ab = filter_rows(rows, to_wire(Predicate::exists(TagKey{TagAxis::Vaultmere, "a.b"})));
  ASSERT_EQ(ab->size(), 1u);
  EXPECT_EQ((*ab)[0].seq, 9u);
  // Tag on another axis never matches a row.
  EXPECT_EQ(filter_rows(rows, to_wire(Predicate::exists(TagKey{TagAxis::Hardware, "origin"})))->size(), 0u);
  capability::PredicateWire bad = to_wire(Predicate::metadata_exists("x"));
  bad.root_idx = 5;
  auto err = filter_rows(rows, bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(),
            "planner error: Filter predicate rebuild failed: RootOutOfBounds { root_idx: 5, len: 1 }");
}

TEST(QuerdaAggregate, CountsSumsAndReductions) {
  auto one = [](Result<std::vector<ResultRow>, QuerdaQueryError> r) {
    EXPECT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
    return agg(r->front());
  };
  EXPECT_EQ(one(aggregate_count({}, std::nullopt)).value.count, 0u);
  auto grouped = aggregate_count({row(0, 1), row(0, 256), row(0, 1)}, JoinKeyMode::seq());
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->size(), 2u);
  EXPECT_EQ(agg((*grouped)[0]).group->seq, 256u);
  EXPECT_EQ(agg((*grouped)[1]).value.count, 2u);
  EXPECT_EQ(one(aggregate_numeric({row(0, 0, "{}")}, std::nullopt, "v", NumericKind::Sum)).value.number, 0.0);
  EXPECT_FALSE(one(aggregate_numeric({row(0, 0, "{}")}, std::nullopt, "v", NumericKind::Avg)).value.number);
  EXPECT_EQ(one(aggregate_numeric({row(0, 0, R"({"v":1})"), row(0, 1, R"({"v":2})")}, std::nullopt, "v",
                                  NumericKind::Avg))
                .value.number,
            1.5);
  auto partial = aggregate_numeric({row(1, 0, R"({"v":1})"), row(2, 0, "{}")}, JoinKeyMode::origin(), "v",
                                   NumericKind::Avg);
  EXPECT_EQ(partial->size(), 1u);
  auto pct = [&](std::vector<double> xs, double p) {
    std::vector<ResultRow> rows;
    for (double x : xs) rows.push_back(row(0, 0, "{\"v\":" + json_write(nlohmann::ordered_json(x)) + "}"));
    return one(aggregate_reduction(rows, std::nullopt, "v", ReductionKind{ReductionKind::Kind::Percentile, p}))
        .value.number;
  };
  EXPECT_EQ(pct({4, 1, 3, 2}, 0.5), 2.0);
  EXPECT_EQ(pct({4, 1, 3, 2}, 0.99), 3.0);
  EXPECT_EQ(pct({4, 1, 3, 2}, 7), 4.0);
  EXPECT_EQ(pct({4, 1, 3, 2}, std::nan("")), 1.0);
  EXPECT_EQ(pct({-0.5}, 0.3), -0.5);
  EXPECT_FALSE(one(aggregate_reduction({}, std::nullopt, "v", ReductionKind{ReductionKind::Kind::Min, 0})).value.number);
  auto field_group = aggregate_count({row(0, 0)}, JoinKeyMode::field("x"));
  ASSERT_FALSE(field_group);
  EXPECT_EQ(field_group.error().kind, QuerdaQueryError::Kind::PlannerError);
}

TEST(QuerdaWindow, TumblingBuckets) {
  auto w = tumbling_window({row(1, 3, "a"), row(1, 15, "b"), row(1, 7, "c")}, 10);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 2u);
  EXPECT_EQ((*w)[0].seq, 0u);
  EXPECT_EQ(bytes_of((*w)[0]), (std::vector<uint8_t>{0, 10, 2, 1, 3, 1, 'a', 1, 7, 1, 'c'}));
  auto b1 = decode_window((*w)[1].payload.span());
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->start, 10u);
  EXPECT_EQ(b1->end, 20u);
  auto top = tumbling_window({row(1, UINT64_MAX)}, 10);
  auto bt = decode_window(top->front().payload.span());
  EXPECT_EQ(bt->start, 18446744073709551610ULL);
  EXPECT_EQ(bt->end, UINT64_MAX);
  auto ones = tumbling_window({row(5, 1, "x"), row(2, 1, "y"), row(2, 1, "z")}, 1);
  auto b = decode_window(ones->front().payload.span());
  ASSERT_EQ(b->rows.size(), 3u);
  EXPECT_EQ(b->rows[0].payload.view(), "y");
  EXPECT_EQ(b->rows[1].payload.view(), "z");
  EXPECT_EQ(b->rows[2].origin, 5u);
  EXPECT_EQ(tumbling_window({}, 0).error().display(), "planner error: Window size must be >= 1");
}

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<ResultRow>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ResultRow& r : rows) {
    auto j = decode_joined_row(r.payload.span());
    EXPECT_TRUE(j);
    out.emplace_back(j->left ? j->left->payload.to_string() : "-", j->right ? j->right->payload.to_string() : "-");
  }
  return out;
}

TEST(QuerdaJoin, OrdersAndOuterRows) {
  using PS = std::vector<std::pair<std::string, std::string>>;
  auto sm = sort_merge_join({row(0, 1, "l1"), row(0, 256, "l256")}, {row(0, 256, "r256"), row(0, 1, "r1")},
                            JoinKeyMode::seq(), JoinKind::Inner);
  EXPECT_EQ(pairs(*sm), (PS{{"l256", "r256"}, {"l1", "r1"}}));
  std::vector<ResultRow> L = {row(0, 5, "L1"), row(0, 5, "L2")};
  std::vector<ResultRow> R = {row(0, 5, "R1"), row(0, 5, "R2"), row(0, 5, "R3")};
  EXPECT_EQ(pairs(*sort_merge_join(L, R, JoinKeyMode::seq(), JoinKind::Inner)),
            (PS{{"L1", "R1"}, {"L1", "R2"}, {"L1", "R3"}, {"L2", "R1"}, {"L2", "R2"}, {"L2", "R3"}}));
  EXPECT_EQ(pairs(*hash_join(L, R, JoinKeyMode::seq(), false, false)),
            (PS{{"L1", "R1"}, {"L2", "R1"}, {"L1", "R2"}, {"L2", "R2"}, {"L1", "R3"}, {"L2", "R3"}}));

  const JoinKeyMode user = JoinKeyMode::field("user");
  std::vector<ResultRow> left = {row(1, 1, R"({"user":"a"})"), row(1, 2, "nope"), row(1, 3, R"({"user":"b"})")};
  std::vector<ResultRow> right = {row(2, 1, R"({"user":"b"})"), row(2, 2, "{}"), row(2, 3, R"({"user":"c"})")};
  EXPECT_EQ(pairs(*hash_join(left, right, user, true, false)),
            (PS{{R"({"user":"b"})", R"({"user":"b"})"}, {R"({"user":"a"})", "-"}, {"nope", "-"}}));
  EXPECT_EQ(pairs(*sort_merge_join(left, right, user, JoinKind::LeftOuter)),
            (PS{{R"({"user":"a"})", "-"}, {R"({"user":"b"})", R"({"user":"b"})"}, {"nope", "-"}}));
  EXPECT_EQ(pairs(*full_outer_hash_join(left, right, user)),
            (PS{{R"({"user":"a"})", "-"}, {"nope", "-"}, {R"({"user":"b"})", R"({"user":"b"})"},
                {"-", R"({"user":"c"})"}, {"-", "{}"}}));
  EXPECT_EQ(pairs(*sort_merge_join(left, right, user, JoinKind::FullOuter)),
            (PS{{R"({"user":"a"})", "-"}, {R"({"user":"b"})", R"({"user":"b"})"}, {"nope", "-"},
                {"-", R"({"user":"c"})"}, {"-", "{}"}}));
  // Right outer over an empty left: every right row alone, on the right.
  EXPECT_EQ(pairs(*hash_join(right, {}, user, true, true)),
            (PS{{"-", R"({"user":"b"})"}, {"-", R"({"user":"c"})"}, {"-", "{}"}}));
}

TEST(QuerdaJoin, MemoryBudgets) {
  // Build side: key 8 + payload 36 + 64 = 108 bytes per row.
  std::vector<ResultRow> build;
  for (int i = 0; i < 10; ++i) build.push_back(row(0, static_cast<uint64_t>(i), std::string(36, 'x')));
  EXPECT_TRUE(hash_join(build, {}, JoinKeyMode::seq(), false, false, 1080));
  auto over = hash_join(build, {}, JoinKeyMode::seq(), false, false, 1079);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "join memory exceeded threshold=1079 bytes for broadcast-hash");
  // Emitted bytes: 10 x 10 pairs on one key, each 2 x (3 + 36) + 2 bytes.
  std::vector<ResultRow> same;
  for (int i = 0; i < 10; ++i) same.push_back(row(0, 1, std::string(36, 'y')));
  EXPECT_TRUE(sort_merge_join(same, same, JoinKeyMode::seq(), JoinKind::Inner, 8000));
  auto sm = sort_merge_join(same, same, JoinKeyMode::seq(), JoinKind::Inner, 7999);
  ASSERT_FALSE(sm);
  EXPECT_EQ(sm.error().display(), "join memory exceeded threshold=7999 bytes for sort-merge");
}

TEST(QuerdaJoin, DistinctCount) {
  auto d = aggregate_distinct({row(1, 0, R"({"v":"a"})"), row(1, 1, R"({"v":"a"})"), row(2, 0, R"({"v":"b"})")},
                              std::nullopt, "v");
  EXPECT_EQ(agg(d->front()).value.count, 2u);
  auto nums = aggregate_distinct({row(1, 0, R"({"v":1})"), row(1, 1, R"({"v":1.0})")}, std::nullopt, "v");
  EXPECT_EQ(agg(nums->front()).value.count, 2u);
  auto none = aggregate_distinct({}, std::nullopt, "v");
  ASSERT_EQ(none->size(), 1u);
  EXPECT_FALSE(agg(none->front()).group);
  EXPECT_EQ(agg(none->front()).value.count, 0u);
  EXPECT_TRUE(aggregate_distinct({row(1, 0, "{}")}, JoinKeyMode::origin(), "v")->empty());
  auto grouped = aggregate_distinct({row(16, 0, R"({"v":1})"), row(16, 1, R"({"v":2})")}, JoinKeyMode::origin(), "v");
  EXPECT_EQ(bytes_of(grouped->front()), (std::vector<uint8_t>{0x01, 0x00, 0x10, 0x05, 0x02}));
}

}  // namespace operators_test
}  // namespace zor::querda
