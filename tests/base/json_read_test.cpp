#include "base/json_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zor {
namespace json_read_test {

using Json = nlohmann::ordered_json;

Json read_ok(std::string_view text, JsonReadOptions opt = {}) {
  auto r = json_read(text, opt);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().display());
  return r ? *r : Json();
}

TEST(JsonRead, AcceptsValidDocumentsAndKeepsMemberOrder) {
  struct Case {
    const char* text;
    const char* compact;
  } cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"false", "false"},
      {"\"\"", "\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1, [2, [3]], {\"a\": []}]", "[1,[2,[3]],{\"a\":[]}]"},
      {"{\"z\":1,\"a\":2,\"m\":3}", "{\"z\":1,\"a\":2,\"m\":3}"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u00e9\\u20AC\"", "\"\xc3\xa9\xe2\x82\xac\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\xf0\x9f\x98\x80 \xe2\x82\xac\"", "\"\xf0\x9f\x98\x80 \xe2\x82\xac\""},
      {"\"a\\u0000b\"", "\"a\\u0000b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_write(read_ok(c.text)), c.compact) << c.text;
}

TEST(JsonRead, ClassifiesNumbersExactly) {
  struct Case {
    const char* text;
    Json::value_t type;
  } cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"99999999999999999999", Json::value_t::number_float},
      {"9999999999999999999", Json::value_t::number_unsigned},
      {"-9999999999999999999", Json::value_t::number_float},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e3", Json::value_t::number_float},
      {"1E+3", Json::value_t::number_float},
      {"-2.5e-3", Json::value_t::number_float},
      {"1e-400", Json::value_t::number_float},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.text).type(), c.type) << c.text;

  EXPECT_EQ(read_ok("18446744073709551615").get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(read_ok("-9223372036854775808").get<int64_t>(), INT64_MIN);
  EXPECT_EQ(read_ok("-2.5e-3").get<double>(), -0.0025);
  EXPECT_EQ(read_ok("1e-400").get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(read_ok("-0").get<double>()));
  EXPECT_EQ(read_ok("5e-324").get<double>(), 5e-324);  // subnormals are kept
}

TEST(JsonRead, RefusesInvalidTextWithPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 8"},
      {"[1,2", "EOF while parsing an array at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trUe", "expected `true` at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"-1e400", "number out of range at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\n\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},           // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},       // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},   // above U+10FFFF
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},           // truncated
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                  // byte-order mark
      {"[\"\xc3\xa9\xc3\xa9\", x]", "expected value at line 1 column 8"},       // columns count characters
      {"// c\n1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json_read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST(JsonRead, DepthLimitCountsContainers) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json_read(nested(128)).has_value());
  auto deep = json_read(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 129");
  EXPECT_FALSE(json_read(nested(100000)).has_value());  // no stack exhaustion

  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(json_read(objects).has_value());
  EXPECT_TRUE(json_read(objects, {.max_depth = 129}).has_value());
  EXPECT_FALSE(json_read("[[1]]", {.max_depth = 1}).has_value());
  EXPECT_TRUE(json_read("[1]", {.max_depth = 1}).has_value());
  EXPECT_TRUE(json_read("1", {.max_depth = 0}).has_value());
}

TEST(JsonRead, DuplicateKeyPolicies) {
  const char* text = R"({"a":1,"b":2,"a":3})";
  EXPECT_EQ(json_read(text).error().display(), "duplicate field `a` at line 1 column 14");
  EXPECT_EQ(json_write(read_ok(text, {.duplicates = DuplicateKeys::LastWins})), R"({"a":3,"b":2})");
  EXPECT_EQ(json_write(read_ok(text, {.duplicates = DuplicateKeys::FirstWins})), R"({"a":1,"b":2})");
  Json all = read_ok(text, {.duplicates = DuplicateKeys::KeepAll});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(json_write(all), text);

  // Past the linear-scan size the hash index must find the same duplicates.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k57\":0}";
  auto r = json_read(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate field `k57`");
  Json last = read_ok(big, {.duplicates = DuplicateKeys::LastWins});
  EXPECT_EQ(last.size(), 100u);
  EXPECT_EQ(last["k57"].get<uint64_t>(), 0u);
  EXPECT_FALSE(json_value_extent(big, 0).has_value());
  EXPECT_TRUE(json_value_extent(big, 0, {.duplicates = DuplicateKeys::LastWins}).has_value());
}

TEST(JsonRead, ValueExtentStopsAfterOneValue) {
  struct Case {
    const char* text;
    size_t pos;
    size_t end;
  } cases[] = {
      {R"({"f":{"a":[1,2]} ,"g":1})", 5, 16},
      {R"({"f": "x\"}" ,"g":1})", 5, 12},
      {"  12  trailing", 0, 4},
      {"[true]]]", 0, 6},
      {"x null", 1, 6},
  };
  for (const auto& c : cases) {
    auto r = json_value_extent(c.text, c.pos);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.end) << c.text;
  }
  auto bad = json_value_extent("{\"a\":[1,}", 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "expected value at line 1 column 9");
  EXPECT_FALSE(json_value_extent("abc", 3).has_value());
  EXPECT_FALSE(json_value_extent("[[[1]]]", 0, {.max_depth = 2}).has_value());
}

// The validating pass (json_value_extent) and the building pass (json_read)
// must accept and refuse the same texts, with the same error, also where
// validation takes shortcuts: keys compared as raw text unless escaped,
// strings skimmed a word at a time, keys of nested objects kept on one stack.
TEST(JsonRead, ValidationAgreesWithReading) {
  std::string many_keys = "{";
  for (int k = 0; k < 20; ++k) many_keys += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  std::string many_dup = many_keys + "\"k\\u00319\":0}";  // "k19" spelt with an escape, past the linear scan
  many_keys += "\"k20\":1}";
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"a":1,"\u0061":2})", false},            // the same key, once escaped
      {R"({"\"":1,"\u0022":2})", false},           // an escaped quote both times
      {R"({"a\\b":1,"a\u005cb":2})", false},
      {R"({"ab":1,"a\u0062c":2})", true},          // escaped but different
      {R"({"a":{"a":1},"b":{"a":2}})", true},      // one key per object, nested and sibling
      {R"({"a":{"x":1,"y":{"x":2}},"x":3})", true},
      {R"({"a":{"x":1,"x":2}})", false},           // repeated in the inner object
      {R"({"a":{"x":1},"a":2})", false},           // repeated after an inner object closed
      {R"([{"x":1},{"x":1}])", true},
      {many_keys, true},
      {many_dup, false},
      {"\"abcdefghijklmnopqrstuvwxyz0123456789\"", true},
      {"\"abcdefg\x01hijklmno\"", false},          // control byte inside a word
      {"\"abcdefgh\x1fijklmno\"", false},
      {"\"abcdefghijklmno\x7fp\"", true},          // DEL is a plain byte
      {"\"abcdefg\\\"hijklmno\"", true},
      {"\"abcdefg\\xhijklmno\"", false},
      {"\"abcdefgh\xc3\xa9ijklmnop\"", true},      // two-byte UTF-8 mid-word
      {"\"abcdefgh\xc3ijklmnop\"", false},         // truncated sequence
      {"\"abcdefgh\xed\xa0\x80ijklmnop\"", false}, // encoded surrogate
      {"\"abcdefg", false},
      {"\"abcdefgh", false},
      {R"({"abcdefghijklmnop":1,"abcdefghijklmnoq":2,"abcdefghijklmnop":3})", false},
      {R"({"a":1e400})", false},
      {R"({"a":-0,"b":1e-400,"c":18446744073709551616})", true},
      {R"([1,])", false},
      {R"({"a":1,})", false},
  };
  for (const auto& c : cases) {
    auto read = json_read(c.text);
    auto extent = json_value_extent(c.text, 0);
    const bool validated = extent && *extent == c.text.size();
    EXPECT_EQ(read.has_value(), c.valid) << c.text;
    EXPECT_EQ(validated, c.valid) << c.text;
    if (!read && !extent) {
      EXPECT_EQ(read.error().display(), extent.error().display()) << c.text;
    }
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  for (size_t depth : {size_t{199}, size_t{200}}) {
    const bool ok = depth >= 200;
    EXPECT_EQ(json_read(deep, {.max_depth = depth}).has_value(), ok);
    EXPECT_EQ(json_value_extent(deep, 0, {.max_depth = depth}).has_value(), ok);
  }
}

TEST(JsonStrictEqual, ComparesByTypeAndClass) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1e3", "1000", false},
      {"1e3", "1000.0", true},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"18446744073709551616", "1.8446744073709552e19", true},
      {"\"7\"", "7", false},
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {R"({"a":1,"b":[2]})", R"({"b":[2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_strict_equal(read_ok(c.a), read_ok(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_strict_equal(read_ok(c.b), read_ok(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // Numbers built in code: a non-negative signed value is the unsigned class.
  EXPECT_TRUE(json_strict_equal(Json(5), read_ok("5")));
  EXPECT_FALSE(json_strict_equal(Json(5), read_ok("5.0")));
  EXPECT_TRUE(json_strict_equal(Json(-5), read_ok("-5")));

  // Large objects take the sorted path; order still does not matter.
  std::string fwd = "{", rev = "{";
  for (int i = 0; i < 50; ++i) {
    fwd += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    rev += (i ? "," : "") + ("\"k" + std::to_string(49 - i) + "\":" + std::to_string(49 - i));
  }
  fwd += "}";
  rev += "}";
  EXPECT_TRUE(json_strict_equal(read_ok(fwd), read_ok(rev)));
  std::string changed = rev;
  changed.replace(changed.find("\"k0\":0"), 6, "\"k0\":9");
  EXPECT_FALSE(json_strict_equal(read_ok(fwd), read_ok(changed)));
}

}  // namespace json_read_test
}  // namespace zor
