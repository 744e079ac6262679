#include "bus/filter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zor::bus {
namespace filter_test {

using Json = nlohmann::ordered_json;

Filter parse_ok(std::string_view text) {
  auto f = Filter::parse(text);
  EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error().display());
  return f ? *f : Filter{};
}

TEST(FilterRead, ShapesAreTriedInOrderAndUnknownKeysIgnored) {
  struct Case {
    const char* text;
    Filter::Kind kind;
  } cases[] = {
      {R"({"$and": []})", Filter::Kind::And},
      {R"({"$or": [{"path": "a", "value": 1}]})", Filter::Kind::Or},
      {R"({"$not": {"$and": []}})", Filter::Kind::Not},
      {R"({"$eq": ["kind", "click"]})", Filter::Kind::EqWrapped},
      {R"({"$eq": {"path": "kind", "value": "click", "extra": 1}})", Filter::Kind::EqWrapped},
      {R"({"path": "kind", "value": null, "note": "x"})", Filter::Kind::Eq},
      {R"({"$and": [{"path": "a", "value": 1}], "$or": []})", Filter::Kind::And},
      {R"({"path": "a", "value": 1, "$not": {"$or": []}})", Filter::Kind::Not},
      // A shape that does not fit hands the object to the next one.
      {R"({"$and": [5], "$or": []})", Filter::Kind::Or},
      {R"({"$and": [], "$and": [], "$or": []})", Filter::Kind::Or},
      {R"({"$and": [], "x": 1, "x": 2})", Filter::Kind::And},
      {R"({"$not": 1, "path": "p", "value": 2})", Filter::Kind::Eq},
      {R"({"$eq": ["a", 1, 2], "path": "p", "value": 2})", Filter::Kind::Eq},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).kind, c.kind) << c.text;
}

TEST(FilterRead, RefusesWhatNoShapeFits) {
  const char* shape_errors[] = {
      R"(["kind", "click"])",
      R"({"$eq": ["kind"]})",
      R"({"$eq": [5, "click"]})",
      R"({"path": "kind"})",
      R"({"value": 1})",
      R"({"path": 5, "value": 1})",
      R"({"$and": {}})",
      R"({"$not": []})",
      R"({"path": "a", "value": 1, "value": 2})",
      R"({"$eq": {"path": "a", "path": "b", "value": 1}})",
      R"({"$and": [{"$or": [{"$not": {"path": 1, "value": 1}}]}]})",
      R"({})",
      R"(null)",
      R"("$and")",
  };
  for (const char* text : shape_errors) {
    auto f = Filter::parse(text);
    ASSERT_FALSE(f.has_value()) << text;
    EXPECT_EQ(f.error().display(), "data did not match any variant of untagged enum Filter") << text;
  }
  auto bad_json = Filter::parse(R"({"$and": [})");
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(bad_json.error().display(), "expected value at line 1 column 11");
  EXPECT_FALSE(Filter::parse(R"({"$and": []} x)").has_value());
}

TEST(FilterRead, EqualFormsReadAsTheSameCondition) {
  const Filter wrapped_array = parse_ok(R"({"$eq": ["kind", "click"]})");
  const Filter wrapped_object = parse_ok(R"({"$eq": {"path": "kind", "value": "click"}})");
  const Filter plain = parse_ok(R"({"path": "kind", "value": "click"})");
  EXPECT_EQ(wrapped_array, wrapped_object);
  EXPECT_EQ(wrapped_array, Filter::eq_wrapped("kind", "click"));
  EXPECT_EQ(plain, Filter::eq("kind", "click"));
  EXPECT_FALSE(plain == Filter::eq("kind", "clack"));
  EXPECT_FALSE(parse_ok(R"({"path": "n", "value": 1})") == Filter::eq("n", 1.0));

  // A repeated key inside a value reads as its last occurrence.
  const Filter dup_value = parse_ok(R"({"path": "", "value": {"a": 1, "b": 2, "a": 3}})");
  EXPECT_EQ(dup_value, Filter::eq("", Json::parse(R"({"a": 3, "b": 2})")));
}

TEST(FilterPath, SplitsAtEveryDotAndParsesIndexes) {
  using Seg = PathSegment;
  EXPECT_TRUE(split_path("").empty());
  EXPECT_EQ(split_path("a.b"), (std::vector<Seg>{{"a", {}}, {"b", {}}}));
  EXPECT_EQ(split_path("a."), (std::vector<Seg>{{"a", {}}, {"", {}}}));
  EXPECT_EQ(split_path("a..b"), (std::vector<Seg>{{"a", {}}, {"", {}}, {"b", {}}}));
  EXPECT_EQ(split_path("."), (std::vector<Seg>{{"", {}}, {"", {}}}));
  struct Case {
    const char* segment;
    std::optional<uint64_t> index;
  } cases[] = {
      {"0", 0}, {"17", 17}, {"+1", 1}, {"007", 7}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}}, {"-1", {}}, {"+", {}}, {"-", {}}, {"", {}}, {"1a", {}}, {"++1", {}}, {" 1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path(std::string("x.") + c.segment).at(1).index, c.index) << c.segment;
}

TEST(FilterMatch, Table) {
  struct Case {
    const char* filter;
    const char* payload;
    bool match;
  } cases[] = {
      {R"({"$and": []})", R"({"a":1})", false},
      {R"({"$or": []})", R"({"a":1})", false},
      {R"({"$not": {"$and": []}})", R"({"a":1})", true},
      {R"({"$not": {"$and": []}})", R"(not json)", false},
      {R"({"$not": {"$and": []}})", R"({"a":1} x)", false},
      {R"({"path": "", "value": {"a": 1}})", R"({"a":1})", true},
      {R"({"path": "", "value": {"a": 1}})", " { \"a\" : 1 } \n", true},
      {R"({"path": "", "value": {"a": 1}})", R"({"a":1,"b":2})", false},
      {R"({"path": "", "value": {"a": 1, "b": 2}})", R"({"b":2,"a":1})", true},
      {R"({"path": "user.id", "value": 7})", R"({"user":{"id":7}})", true},
      {R"({"path": "user.id", "value": 7})", R"({"user":{"id":7.0}})", false},
      {R"({"path": "user.id", "value": 7})", R"({"user":{"id":"7"}})", false},
      {R"({"path": "user.id", "value": 7})", R"({"user":[{"id":7}]})", false},
      {R"({"path": "n", "value": 1e3})", R"({"n":1000})", false},
      {R"({"path": "n", "value": -3})", R"({"n":-3})", true},
      {R"({"path": "items.1", "value": "b"})", R"({"items":["a","b"]})", true},
      {R"({"path": "items.1", "value": "b"})", R"({"items":{"1":"b"}})", true},
      {R"({"path": "items.+1", "value": "b"})", R"({"items":["a","b"]})", true},
      {R"({"path": "items.+1", "value": "b"})", R"({"items":{"+1":"b"}})", true},
      {R"({"path": "items.+1", "value": "b"})", R"({"items":{"1":"b"}})", false},
      {R"({"path": "items.-1", "value": "b"})", R"({"items":["a","b"]})", false},
      {R"({"path": "items.2", "value": "b"})", R"({"items":["a","b"]})", false},
      {R"({"path": "a.", "value": 1})", R"({"a":{"":1}})", true},
      {R"({"path": "a.b", "value": 1})", R"({"a":"b"})", false},
      {R"({"path": "0", "value": 1})", "[1,2]  \n", true},
      {R"({"path": "kind", "value": null})", R"({"kind":null})", true},
      {R"({"path": "kind", "value": null})", R"({})", false},
      {R"({"$not": {"path": "x", "value": 1}})", R"({"y":1})", true},
      {R"({"$not": {"path": "x", "value": 1}})", R"({"x":1})", false},
      {R"({"$eq": ["kind", "click"]})", R"({"kind":"click"})", true},
      {R"({"$and": [{"path": "a", "value": 1}], "$or": []})", R"({"a":1})", true},
      {R"({"$and": [{"path": "a", "value": 1}, {"path": "b", "value": 2}]})", R"({"a":1,"b":2})", true},
      {R"({"$and": [{"path": "a", "value": 1}, {"path": "b", "value": 2}]})", R"({"a":1,"b":3})", false},
      {R"({"$or": [{"path": "a", "value": 9}, {"path": "b", "value": 2}]})", R"({"a":1,"b":2})", true},
      {R"({"$or": [{"path": "a", "value": 9}, {"path": "b", "value": 9}]})", R"({"a":1,"b":2})", false},
      // Repeated keys in a payload read as the last one.
      {R"({"path": "a", "value": 2})", R"({"a":1,"a":2})", true},
  };
  for (const auto& c : cases) {
    const CompiledFilter compiled = parse_ok(c.filter).compile();
    EXPECT_EQ(compiled.matches_payload(c.payload), c.match) << c.filter << " on " << c.payload;
  }
}

TEST(FilterMatch, PayloadDeeperThan128LevelsNeverMatches) {
  const CompiledFilter any = parse_ok(R"({"$not": {"$and": []}})").compile();
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(any.matches_payload(nested(128)));
  EXPECT_FALSE(any.matches_payload(nested(129)));
}

TEST(FilterRead, ValueFromJsonMatchesCodeBuiltValue) {
  // from_json takes values built in code as well as read ones.
  Json v = Json::object();
  v["$or"] = Json::array({Json{{"path", "a"}, {"value", 1}}});
  auto f = Filter::from_json(v);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, Filter::Kind::Or);
  EXPECT_TRUE(f->compile().matches(Json::parse(R"({"a":1})")));
  EXPECT_FALSE(f->compile().matches(Json::parse(R"({"a":1.0})")));
}

}  // namespace filter_test
}  // namespace zor::bus
