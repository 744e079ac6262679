// Predicates: the meaning of every kind, the two evaluations, the flat form
// and its JSON, labels, traces and the where header.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "capability/predicate/predicate.h"
#include "capability/predicate/report.h"
#include "capability/predicate/trace.h"
#include "capability/predicate/wire.h"
#include "capability/predicate/wire_json.h"

namespace zor::capability {
namespace predicate_test {

using P = Predicate;

TagKey hw(std::string k) { return TagKey{TagAxis::Hardware, std::move(k)}; }
TagKey sw(std::string k) { return TagKey{TagAxis::Software, std::move(k)}; }

struct Ctx {
  std::vector<Tag> tags;
  MetadataMap meta;
  Ctx(std::vector<std::string> texts, MetadataMap m = {}) : meta(std::move(m)) {
    for (auto& t : texts) tags.push_back(*Tag::parse(t));
  }
  PredicateContext view() const { return PredicateContext{tags, &meta}; }
};

struct LeafCase {
  const char* what;
  Predicate p;
  std::vector<std::string> tags;
  MetadataMap meta;
  bool expect;
};

TEST(Predicate, LeafKindsMeanWhatTheySay) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const LeafCase cases[] = {
      {"exists on a flag tag", P::exists(hw("gpu")), {"hardware.gpu"}, {}, true},
      {"equals needs a value", P::equals(hw("gpu"), "nvidia"), {"hardware.gpu"}, {}, false},
      {"equals with =", P::equals(hw("gpu"), "nvidia"), {"hardware.gpu=nvidia"}, {}, true},
      {"equals with :", P::equals(hw("gpu"), "nvidia"), {"hardware.gpu:nvidia"}, {}, true},
      {"capital axis is no axis tag", P::equals(hw("gpu"), "nvidia"), {"Hardware.gpu=nvidia"}, {}, false},
      {"numeric 24 >= 24", P::numeric_at_least(hw("gpu.vram_gb"), 24), {"hardware.gpu.vram_gb=24"}, {}, true},
      {"numeric 1e2 >= 24", P::numeric_at_least(hw("gpu.vram_gb"), 24), {"hardware.gpu.vram_gb=1e2"}, {}, true},
      {"leading space unparseable", P::numeric_at_least(hw("gpu.vram_gb"), 24), {"hardware.gpu.vram_gb= 24"}, {}, false},
      {"nan value never passes", P::numeric_at_least(hw("gpu.vram_gb"), 24), {"hardware.gpu.vram_gb=nan"}, {}, false},
      {"unparseable skipped", P::numeric_at_least(hw("cores"), 4), {"hardware.cores=x", "hardware.cores=8"}, {}, true},
      {"inf word any case", P::numeric_at_least(hw("c"), 1e300), {"hardware.c=-INFINITY", "hardware.c=+Inf"}, {}, true},
      {"hex refused", P::numeric_at_most(hw("c"), 100), {"hardware.c=0x10"}, {}, false},
      {"nan bound", P::numeric_at_most(hw("c"), nan), {"hardware.c=1"}, {}, false},
      {"range min > max", P::numeric_in_range(hw("c"), 9, 1), {"hardware.c=5"}, {}, false},
      {"range point", P::numeric_in_range(hw("c"), 8, 8), {"hardware.c=8.0"}, {}, true},
      {"compat 1.2.3 vs 1.9.0", P::semver_compatible(sw("v"), "1.2.3"), {"software.v=1.9.0"}, {}, true},
      {"compat 1.2.3 vs 1.2.3-rc1", P::semver_compatible(sw("v"), "1.2.3"), {"software.v=1.2.3-rc1"}, {}, true},
      {"compat 1.2.3 vs 2.0.0", P::semver_compatible(sw("v"), "1.2.3"), {"software.v=2.0.0"}, {}, false},
      {"compat 1.2.3 vs 1.2.2", P::semver_compatible(sw("v"), "1.2.3"), {"software.v=1.2.2"}, {}, false},
      {"compat 0.2.3 vs 0.2.9", P::semver_compatible(sw("v"), "0.2.3"), {"software.v=0.2.9"}, {}, true},
      {"compat 0.2.3 vs 0.3.0", P::semver_compatible(sw("v"), "0.2.3"), {"software.v=0.3.0"}, {}, false},
      {"compat 0.2.3 vs 1.2.3", P::semver_compatible(sw("v"), "0.2.3"), {"software.v=1.2.3"}, {}, false},
      {"compat 0.0.3 exact", P::semver_compatible(sw("v"), "0.0.3"), {"software.v=0.0.3"}, {}, true},
      {"compat 0.0.3 vs 0.0.4", P::semver_compatible(sw("v"), "0.0.3"), {"software.v=0.0.4"}, {}, false},
      {"bad own version", P::semver_at_least(sw("v"), "x1"), {"software.v=99.0.0"}, {}, false},
      {"at most 2", P::semver_at_most(sw("v"), "2"), {"software.v=1.99.99"}, {}, true},
      {"prefix", P::string_prefix(sw("m"), "lla"), {"software.m=llama3"}, {}, true},
      {"empty pattern needs a valued tag", P::string_matches(sw("m"), ""), {"software.m"}, {}, false},
      {"empty pattern on valued tag", P::string_matches(sw("m"), ""), {"software.m=x"}, {}, true},
      {"metadata exists", P::metadata_exists("load"), {}, {{"load", ""}}, true},
      {"metadata equals", P::metadata_equals("r", "eu"), {}, {{"r", "eu"}}, true},
      {"metadata matches empty", P::metadata_matches("r", ""), {}, {{"r", ""}}, true},
      {"metadata numeric absent", P::metadata_numeric_at_least("load", 0.5), {}, {}, false},
      {"metadata numeric text", P::metadata_numeric_at_least("load", 0.5), {}, {{"load", "high"}}, false},
      {"metadata numeric", P::metadata_numeric_at_least("load", 0.5), {}, {{"load", "0.75"}}, true},
      {"reserved tags never count", P::exists(TagKey{TagAxis::Vaultmere, "x"}), {"vaultmere:x", "zrpc:echo"}, {}, false},
  };
  for (const auto& c : cases) {
    Ctx ctx(c.tags, c.meta);
    EXPECT_EQ(evaluate(c.p, ctx.view()), c.expect) << c.what;
    EXPECT_EQ(evaluate_unplanned(c.p, ctx.view()), c.expect) << c.what;
    EXPECT_EQ(evaluate(P::negate(c.p), ctx.view()), !c.expect) << c.what;
  }
}

TEST(Predicate, CompositesAndTheirEmptyForms) {
  Ctx none({});
  EXPECT_TRUE(evaluate(P::all_of({}), none.view()));
  EXPECT_FALSE(evaluate(P::any_of({}), none.view()));
  EXPECT_FALSE(evaluate(P::negate(P::all_of({})), none.view()));
  EXPECT_TRUE(evaluate_unplanned(P::negate(P::any_of({})), none.view()));
  // Not applies to the And's answer, not to each child.
  Ctx one({"hardware.a"});
  const P both = P::all_of({P::exists(hw("a")), P::exists(hw("b"))});
  EXPECT_TRUE(evaluate(P::negate(both), one.view()));
  EXPECT_TRUE(evaluate_unplanned(P::negate(both), one.view()));
  EXPECT_TRUE(evaluate(P::negate(P::negate(P::exists(hw("a")))), one.view()));
  EXPECT_FALSE(evaluate(P::negate(P::negate(P::negate(P::exists(hw("a"))))), one.view()));
}

TEST(Predicate, PlannedAndUnplannedAgreeOnGeneratedTrees) {
  // A deterministic family of nested trees over a fixed pool of leaves.
  const std::vector<P> leaves = {P::exists(hw("a")),          P::equals(hw("a"), "1"),
                                 P::metadata_exists("m"),     P::metadata_equals("m", "x"),
                                 P::numeric_at_least(hw("a"), 1), P::semver_at_least(hw("a"), "1.0"),
                                 P::string_matches(hw("a"), "1")};
  const std::vector<Ctx> ctxs = {Ctx({}), Ctx({"hardware.a=1"}, {{"m", "x"}}), Ctx({"hardware.a"}, {{"m", "y"}}),
                                 Ctx({"hardware.a=0.5", "hardware.a=2"})};
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  std::function<P(int)> gen = [&](int depth) -> P {
    const uint32_t r = next() % 10;
    if (depth == 0 || r < 4) return leaves[next() % leaves.size()];
    if (r < 6) return P::negate(gen(depth - 1));
    std::vector<P> cs;
    const uint32_t n = next() % 5;
    for (uint32_t i = 0; i < n; ++i) cs.push_back(gen(depth - 1));
    return r < 8 ? P::all_of(std::move(cs)) : P::any_of(std::move(cs));
  };
  for (int i = 0; i < 300; ++i) {
    const P p = gen(4);
    for (const Ctx& c : ctxs) {
      const bool planned = evaluate(p, c.view());
      ASSERT_EQ(planned, evaluate_unplanned(p, c.view()));
      ASSERT_EQ(planned, evaluate_with_trace(p, c.view()).first);
      ASSERT_EQ(planned, evaluate(*from_wire(to_wire(p)), c.view()));
    }
  }
}

TEST(Predicate, VersionsAndNumbers) {
  EXPECT_EQ(parse_version("1.2.3-beta+7"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("2"), (Version{2, 0, 0}));
  EXPECT_EQ(parse_version(" 1 . 2 "), (Version{1, 2, 0}));
  EXPECT_EQ(parse_version("\u00a01.2"), (Version{1, 2, 0}));
  EXPECT_EQ(parse_version("18446744073709551615"), (Version{UINT64_MAX, 0, 0}));
  for (const char* bad : {"1.2.", "1.2.3.4", "v1", "", "18446744073709551616", "1..2"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  EXPECT_EQ(*parse_decimal_float("+1.5e1"), 15.0);
  EXPECT_EQ(*parse_decimal_float(".5"), 0.5);
  EXPECT_EQ(*parse_decimal_float("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*parse_decimal_float("-1e-400"), 0.0);
  for (const char* bad : {" 1", "1 ", "1_000", "0x1p3", "nan(1)", "--1", "", "+", "e5", "infinit"})
    EXPECT_FALSE(parse_decimal_float(bad)) << bad;
}

TEST(Predicate, RequirementClausesAndIntents) {
  Ctx flag({"hardware.gpu"});
  EXPECT_TRUE(RequirementClause::key_present(hw("gpu")).matches(flag.view()));
  EXPECT_FALSE(RequirementClause::exact_tag(*Tag::parse("hardware.gpu=nvidia")).matches(flag.view()));
  Ctx colon({"hardware.gpu:nvidia"});
  EXPECT_TRUE(RequirementClause::exact_tag(*Tag::parse("hardware.gpu=nvidia")).matches(colon.view()));
  EXPECT_TRUE(RequirementClause::exact_tag(*Tag::parse("scope:x")).matches(Ctx({"scope:x"}).view()));
  EXPECT_FALSE(RequirementClause::any_on_axis(TagAxis::Devices).matches(Ctx({"devices"}).view()));

  const auto& intents = default_intent_requirements();
  ASSERT_EQ(intents.size(), 4u);
  auto all = [&](std::string_view intent, const Ctx& c) {
    for (const auto& clause : intents.find(intent)->second)
      if (!clause.matches(c.view())) return false;
    return true;
  };
  EXPECT_TRUE(all("ml-training", Ctx({"hardware.gpu", "hardware.gpu.vram_gb=24"})));
  EXPECT_FALSE(all("ml-training", Ctx({"hardware.gpu=a100", "hardware.gpu.vram_gb=80"})));
  EXPECT_TRUE(all("inference", Ctx({"hardware.gpu", "software.model"})));
  EXPECT_TRUE(all("cpu-bound", Ctx({"hardware.cpu_cores=4"})));
  EXPECT_FALSE(all("cpu-bound", Ctx({"hardware.cpu_cores=3.5"})));
  EXPECT_TRUE(all("sensor-telemetry", Ctx({"devices.camera"})));
}

// ---- the flat form ---------------------------------------------------------

PredicateWire read(std::string_view json) {
  auto w = read_predicate_wire(json);
  EXPECT_TRUE(w) << json << ": " << (w ? "" : w.error());
  return w ? *w : PredicateWire{};
}

TEST(PredicateWire, ConversionFailures) {
  struct Case {
    std::string json;
    PredicateWireError want;
  };
  using K = PredicateWireError::Kind;
  const char* A = R"({"kind":"exists","key":{"axis":"hardware","key":"a"}})";
  const Case cases[] = {
      {R"({"nodes":[],"root_idx":0})", {K::Empty, 0, 0}},
      {std::string(R"({"nodes":[)") + A + R"(],"root_idx":1})", {K::RootOutOfBounds, 1, 1}},
      {R"({"nodes":[{"kind":"not","child":0}],"root_idx":0})", {K::CycleDetected, 0, 0}},
  };
  for (const Case& c : cases) {
    auto t = from_wire(read(c.json));
    ASSERT_FALSE(t) << c.json;
    EXPECT_EQ(t.error(), c.want) << c.json;
  }
  const std::string and_ahead = std::string(R"({"nodes":[)") + A + "," + A + R"(,{"kind":"and","children":[0,3]},)" + A +
                                R"(],"root_idx":2})";
  auto t = from_wire(read(and_ahead));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "CycleDetected { parent: 2, child: 3 }");
  EXPECT_EQ((PredicateWireError{K::RootOutOfBounds, 1, 1}).display(), "RootOutOfBounds { root_idx: 1, len: 1 }");
  EXPECT_EQ((PredicateWireError{K::ChildOutOfBounds, 7, 2}).display(), "ChildOutOfBounds { child: 7, len: 2 }");
  EXPECT_EQ(PredicateWireError{}.display(), "Empty");
}

TEST(PredicateWire, ExpansionAndDepthAreBounded) {
  // Every node names the previous one twice: 2^60 nodes if expanded.
  std::string json = R"({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"a"}})";
  for (int i = 1; i < 60; ++i) json += R"(,{"kind":"and","children":[)" + std::to_string(i - 1) + "," + std::to_string(i - 1) + "]}";
  json += R"(],"root_idx":59})";
  auto t = from_wire(read(json));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "TooManyNodes { limit: 65536 }");
  // A chain of 300 Not nodes nests deeper than the bound.
  PredicateWire chain;
  chain.nodes.push_back(PredicateNodeWire{PredicateKind::MetadataExists, LeafFields{{}, "k", {}, 0, 0}, {}});
  for (uint32_t i = 1; i < 300; ++i) chain.nodes.push_back(PredicateNodeWire{PredicateKind::Not, {}, {i - 1}});
  chain.root_idx = 299;
  auto deep = from_wire(chain);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "TooDeep { limit: 256 }");
  chain.root_idx = 200;
  EXPECT_TRUE(from_wire(chain));
}

TEST(PredicateWire, FlatteningIsCanonicalPostOrder) {
  const char* A = R"({"kind":"exists","key":{"axis":"hardware","key":"a"}})";
  const char* B = R"({"kind":"exists","key":{"axis":"hardware","key":"b"}})";
  // The `or` node is unreachable and dropped.
  auto t = from_wire(read(std::string(R"({"nodes":[)") + A + "," + B +
                          R"(,{"kind":"and","children":[0,1]},{"kind":"or","children":[0]}],"root_idx":2})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, P::all_of({P::exists(hw("a")), P::exists(hw("b"))}));
  EXPECT_EQ(to_wire(*t).nodes.size(), 3u);
  // A shared node becomes a copy per naming.
  auto twice = from_wire(read(std::string(R"({"nodes":[)") + A + R"(,{"kind":"and","children":[0,0]}],"root_idx":1})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(write_predicate_wire(to_wire(*twice)),
            R"({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"a"}},)"
            R"({"kind":"exists","key":{"axis":"hardware","key":"a"}},{"kind":"and","children":[0,1]}],"root_idx":2})");
  const PredicateWire nn = to_wire(P::negate(P::negate(P::exists(hw("a")))));
  EXPECT_EQ(write_predicate_wire(nn),
            R"({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"a"}},{"kind":"not","child":0},)"
            R"({"kind":"not","child":1}],"root_idx":2})");
  // Every field of every kind survives a JSON round trip.
  const P all = P::any_of({P::exists(hw("a")), P::equals(hw("a"), "x\"y"), P::numeric_at_least(hw("a"), 24),
                           P::numeric_at_most(hw("a"), -0.5), P::numeric_in_range(hw("a"), 1e21, 1e-7),
                           P::semver_at_least(sw("v"), "1.2"), P::semver_at_most(sw("v"), "2"),
                           P::semver_compatible(sw("v"), "0.1"), P::string_prefix(sw("v"), "p"),
                           P::string_matches(sw("v"), "\n"), P::metadata_exists("k"), P::metadata_equals("k", "v"),
                           P::metadata_matches("k", "m"), P::metadata_numeric_at_least("k", 3),
                           P::all_of({}), P::negate(P::any_of({}))});
  const std::string text = write_predicate_wire(to_wire(all));
  EXPECT_NE(text.find(R"("threshold":24.0)"), std::string::npos);
  EXPECT_EQ(read(text), to_wire(all));
  EXPECT_EQ(*from_wire(read(text)), all);
}

TEST(PredicateWire, ReaderShapes) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"nodes":[{"key":{"axis":"hardware","key":"a"},"kind":"exists"}],"root_idx":0})", true},
      {R"({"root_idx":0,"x":[[[{}]]],"nodes":[{"kind":"exists","extra":{"a":[1]},"key":{"axis":"hardware","key":"a","z":1}}]})", true},
      {R"({"nodes":[["equals",{"axis":"hardware","key":"a"},"v"]],"root_idx":0})", true},
      {R"({"nodes":[["equals",["hardware","a"],"v"]],"root_idx":0})", true},
      {R"([[["exists",{"axis":{"hardware":null},"key":"a"}]],0])", true},
      {R"({"nodes":[{"kind":"exists","key":{"axis":{"devices":{}},"key":"a"}}],"root_idx":4294967295})", true},
      {R"({"nodes":[{"kind":"numeric_at_least","key":{"axis":"hardware","key":"a"},"threshold":5}],"root_idx":0})", true},
      {"  {\"nodes\":[],\"root_idx\":0}\n\t", true},
      {R"({"nodes":[],"root_idx":0},)", false},
      {R"({"nodes":[],"root_idx":-1})", false},
      {R"({"nodes":[],"root_idx":1.0})", false},
      {R"({"nodes":[],"root_idx":"0"})", false},
      {R"({"nodes":[],"root_idx":4294967296})", false},
      {R"({"nodes":[]})", false},
      {R"({"nodes":[],"nodes":[],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"exists","kind":"exists","key":{"axis":"hardware","key":"a"}}],"root_idx":0})", false},
      {R"({"nodes":[{"key":{"axis":"hardware","key":"a"}}],"root_idx":0})", false},
      {R"({"nodes":[{"Kind":"exists","key":{"axis":"hardware","key":"a"}}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"Exists","key":{"axis":"hardware","key":"a"}}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"numeric_in_range","key":{"axis":"hardware","key":"a"},"min":1}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"equals","key":{"axis":"hardware","key":"a"},"value":5}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"numeric_at_least","key":{"axis":"hardware","key":"a"},"threshold":"5"}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"exists","key":{"axis":"Hardware","key":"a"}}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"exists","key":{"axis":0,"key":"a"}}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"exists","key":{"axis":{"hardware":null,"software":null},"key":"a"}}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"not","child":1.0}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"not","child":-1}],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"not","child":4294967296}],"root_idx":0})", false},
      {R"({"nodes":[["equals",["hardware","a"]]],"root_idx":0})", false},
      {R"({"nodes":[["equals",["hardware","a"],"v","w"]],"root_idx":0})", false},
      {R"({"nodes":[{"kind":"metadata_exists","key":null}],"root_idx":0})", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_predicate_wire(c.json).has_value(), c.ok) << c.json;
  // Depth: 127 nested levels read, 128 fail, skipped values included.
  auto nested = [](int levels) {
    std::string v(static_cast<size_t>(levels - 1), '[');
    v += std::string(static_cast<size_t>(levels - 1), ']');
    return R"({"nodes":[],"root_idx":0,"skip":)" + v + "}";
  };
  EXPECT_TRUE(read_predicate_wire(nested(127)));
  EXPECT_FALSE(read_predicate_wire(nested(128)));
  // Escaped keys and texts read as their characters.
  const PredicateWire esc = read(R"({"nodes":[{"\u006bind":"equals","key":{"axis":"hardware","k\u0065y":"a\/b"},)"
                                 R"("value":"\ud83d\ude00\t\"q\""}],"root_idx":0})");
  ASSERT_EQ(esc.nodes.size(), 1u);
  EXPECT_EQ(esc.nodes[0].fields.tag.key, "a/b");
  EXPECT_EQ(esc.nodes[0].fields.text, "\xF0\x9F\x98\x80\t\"q\"");
  // An array-form equals reads like the object form.
  EXPECT_EQ(read(R"({"nodes":[["equals",{"axis":"hardware","key":"a"},"v"]],"root_idx":0})"),
            read(R"({"nodes":[{"value":"v","kind":"equals","key":{"axis":"hardware","key":"a"}}],"root_idx":0})"));
  EXPECT_EQ(read(R"({"nodes":[{"kind":"numeric_at_least","key":["hardware","a"],"threshold":5}],"root_idx":0})").nodes[0].fields.a,
            5.0);
}

TEST(PredicateWire, DamagedDocumentsAreReadOrRefusedWhole) {
  const std::string base = write_predicate_wire(to_wire(P::all_of(
      {P::metadata_equals("r\"x", "eu"), P::negate(P::exists(hw("gpu"))),
       P::any_of({P::numeric_in_range(hw("v"), -1.5, 2e10), P::semver_compatible(sw("c"), "1.2")})})));
  uint64_t seed = 4242;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  const std::string alphabet = "{}[]\",:0123456789.-eE \\u\"kind";
  for (int i = 0; i < 5000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + next() % 4); break;
        default: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
      }
      if (text.empty()) text = "x";
    }
    auto w = read_predicate_wire(text);
    // A document the house reader refuses is refused too.
    if (!json_read(text, JsonReadOptions{kPredicateJsonMaxDepth, DuplicateKeys::KeepAll})) {
      EXPECT_FALSE(w) << text;
      continue;
    }
    if (!w) continue;
    // Whatever is read writes back to a text that reads the same.
    EXPECT_EQ(read_predicate_wire(write_predicate_wire(*w)).value_or(PredicateWire{}), *w) << text;
    if (auto t = from_wire(*w)) {
      EXPECT_EQ(evaluate(*t, Ctx({}).view()), evaluate_unplanned(*t, Ctx({}).view()));
    }
  }
}

TEST(PredicateWire, ContextDocuments) {
  auto m = read_metadata_map(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (MetadataMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_FALSE(read_metadata_map(R"({"a":1})"));
  EXPECT_FALSE(read_tag_list(R"(["a",1])"));
  EXPECT_TRUE(read_tag_list("[]"));
  auto ctxs = read_ctx_list(R"([{"tags":["hardware.gpu"],"metadata":{"r":"eu"},"x":0},[["a"],{}]])");
  ASSERT_TRUE(ctxs);
  ASSERT_EQ(ctxs->size(), 2u);
  EXPECT_EQ((*ctxs)[1].tags, std::vector<std::string>{"a"});
  EXPECT_TRUE(read_ctx_list("[]"));
  EXPECT_FALSE(read_ctx_list(R"([{"tags":[]}])"));
}

TEST(PredicateWire, CompactBytes) {
  std::vector<uint8_t> out;
  append_compact(out, to_wire(P::exists(hw("gpu"))));
  const std::vector<uint8_t> want = {1, 6, 'e', 'x', 'i', 's', 't', 's', 0, 3, 'g', 'p', 'u', 0};
  EXPECT_EQ(out, want);
  out.clear();
  append_compact(out, to_wire(P::negate(P::numeric_at_least(sw("v"), 1.5))));
  const std::vector<uint8_t> want2 = {2,   16,  'n', 'u', 'm', 'e', 'r', 'i', 'c', '_', 'a', 't', '_', 'l', 'e', 'a', 's',
                                      't', 1,   1,   'v', 0,   0,   0,   0,   0,   0,   0xF8, 0x3F, 3, 'n', 'o', 't', 0, 1};
  EXPECT_EQ(out, want2);
}

// ---- labels, traces, where header ------------------------------------------

TEST(PredicateTrace, Labels) {
  struct Case {
    Predicate p;
    const char* label;
  };
  const Case cases[] = {
      {P::numeric_in_range(hw("cpu_cores"), 2, 8), "NumericInRange(hardware.cpu_cores in [2, 8])"},
      {P::numeric_in_range(hw("cpu_cores"), 0.5, 2.5), "NumericInRange(hardware.cpu_cores in [0.5, 2.5])"},
      {P::string_matches(sw("model"), "abc"), "StringMatches(software.model contains \"abc\")"},
      {P::string_prefix(sw("model"), "a\"b\\\t\x01"), "StringPrefix(software.model starts with \"a\\\"b\\\\\\t\\u{1}\")"},
      // Combining (U+0301), format (U+200B), a no-break space and private
      // use are escaped; a precomposed letter and a single quote are not.
      {P::string_matches(sw("model"), "e\u0301\u200b\u00a0\ue000\u00e9'"),
       "StringMatches(software.model contains \"e\\u{301}\\u{200b}\\u{a0}\\u{e000}\u00e9'\")"},
      {P::equals(hw("gpu"), "nvidia"), "Equals(hardware.gpu=nvidia)"},
      {P::numeric_at_least(hw("x"), 4.0), "NumericAtLeast(hardware.x >= 4)"},
      {P::numeric_at_most(hw("x"), 0.25), "NumericAtMost(hardware.x <= 0.25)"},
      {P::numeric_at_most(hw("x"), 1e21), "NumericAtMost(hardware.x <= 1000000000000000000000)"},
      {P::numeric_at_least(hw("x"), -2), "NumericAtLeast(hardware.x >= -2)"},
      {P::numeric_at_least(hw("x"), std::nan("")), "NumericAtLeast(hardware.x >= NaN)"},
      {P::numeric_at_least(hw("x"), -HUGE_VAL), "NumericAtLeast(hardware.x >= -inf)"},
      {P::semver_compatible(sw("v"), "1.2"), "SemverCompatible(software.v ~= 1.2)"},
      {P::metadata_exists("k"), "MetadataExists(k)"},
      {P::metadata_equals("region", "eu"), "MetadataEquals(region=eu)"},
      {P::metadata_matches("k", "it's"), "MetadataMatches(k contains \"it's\")"},
      {P::metadata_numeric_at_least("load", 1000000), "MetadataNumericAtLeast(load >= 1000000)"},
      {P::all_of({P::metadata_exists("a"), P::metadata_exists("b")}), "And(2 clauses)"},
      {P::any_of({}), "Or(0 clauses)"},
      {P::negate(P::metadata_exists("a")), "Not"},
  };
  for (const Case& c : cases) EXPECT_EQ(node_label(c.p), c.label);
}

TEST(PredicateTrace, VisitsInCostOrderAndStops) {
  Ctx ctx({"hardware.gpu"}, {});
  // Costs 60, 10, 20: the metadata test runs first and decides.
  const P p = P::all_of({P::semver_at_least(sw("v"), "1"), P::metadata_exists("m"), P::exists(hw("gpu"))});
  auto [ok, t] = evaluate_with_trace(p, ctx.view());
  EXPECT_FALSE(ok);
  EXPECT_EQ(trace_json(t),
            R"J({"children":[{"children":[],"label":"MetadataExists(m)","result":false}],"label":"And(3 clauses)","result":false})J");
  // Or: the cheapest true child is the only one; equal costs keep their order.
  const P q = P::any_of({P::exists(hw("x")), P::exists(hw("gpu")), P::metadata_exists("m")});
  auto [ok2, t2] = evaluate_with_trace(q, ctx.view());
  EXPECT_TRUE(ok2);
  ASSERT_EQ(t2.children.size(), 3u);
  EXPECT_EQ(t2.children[0].label, "MetadataExists(m)");
  EXPECT_EQ(t2.children[1].label, "Exists(hardware.x)");
  EXPECT_EQ(t2.children[2].label, "Exists(hardware.gpu)");
  auto [ok3, t3] = evaluate_with_trace(P::negate(P::negate(P::exists(hw("gpu")))), ctx.view());
  EXPECT_TRUE(ok3);
  EXPECT_EQ(trace_json(t3),
            R"J({"children":[{"children":[{"children":[],"label":"Exists(hardware.gpu)","result":true}],"label":"Not","result":false}],"label":"Not","result":true})J");
}

TEST(PredicateTrace, WhereHeaderIsCanonicalAndBounded) {
  const char* A = R"({"kind":"exists","key":{"axis":"hardware","key":"a"}})";
  const std::string child_first = std::string(R"({"nodes":[)") + A + R"(,{"kind":"not","child":0}],"root_idx":1})";
  const std::string with_junk =
      std::string(R"({"root_idx":2,"nodes":[{"kind":"or","children":[]},)") + A + R"(,{"child":1,"kind":"not"}]})";
  auto v1 = where_header_value(child_first);
  auto v2 = where_header_value(with_junk);
  ASSERT_TRUE(v1);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v1, *v2);
  EXPECT_EQ(*v1, std::string(R"({"nodes":[)") + A + R"(,{"kind":"not","child":0}],"root_idx":1})");
  EXPECT_EQ(where_header_value(R"({"nodes":[{"kind":"not","child":1},)" + std::string(A) + R"(],"root_idx":0})").error(),
            WhereHeaderError::Parse);
  // A metadata_exists whose key pads the text to exactly 4096 bytes.
  const std::string frame_a = R"({"nodes":[{"kind":"metadata_exists","key":")";
  const std::string frame_b = R"("}],"root_idx":0})";
  const std::string exact = frame_a + std::string(4096 - frame_a.size() - frame_b.size(), 'k') + frame_b;
  ASSERT_EQ(exact.size(), 4096u);
  auto fits = where_header_value(exact);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, exact);
  const std::string over = frame_a + std::string(4097 - frame_a.size() - frame_b.size(), 'k') + frame_b;
  EXPECT_EQ(where_header_value(over).error(), WhereHeaderError::TooLong);
}


TEST(PredicateReport, RedactLabel) {
  const RedactionKeys keys = {"region", "a=b", "load"};
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"MetadataEquals(region=eu)", "MetadataEquals(region=<redacted>)"},
      {"MetadataEquals(a=b=c)", "MetadataEquals(a=b=<redacted>)"},
      {"MetadataEquals(other=x)", "MetadataEquals(other=x)"},
      {"MetadataMatches(region contains \"x contains \"y\")", "MetadataMatches(region contains \"<redacted>\")"},
      {"MetadataMatches(region contains \"x)", "MetadataMatches(region contains \"x)"},
      {"MetadataNumericAtLeast(load >= 0.5)", "MetadataNumericAtLeast(load >= <redacted>)"},
      {"MetadataExists(region)", "MetadataExists(region)"},
      {"Equals(hardware.region=eu)", "Equals(hardware.region=eu)"},
      {"MetadataEquals(", "MetadataEquals("},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_label(c.in, keys), c.out) << c.in;
  EXPECT_EQ(redact_label("MetadataEquals(region=eu)", {}), "MetadataEquals(region=eu)");
}

}  // namespace predicate_test
}  // namespace zor::capability
