#include "bus/cursor.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace zor::bus {
namespace cursor_test {

std::string cursor_of_json(std::string_view json) { return base64_encode(json); }

std::string json_of_cursor(const CompositeCursor& c) {
  auto text = c.encode();
  EXPECT_TRUE(text.has_value());
  auto bytes = base64_decode(*text);
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

TEST(CompositeCursor, EncodesTheDocumentedForm) {
  CompositeCursor c;
  EXPECT_EQ(c.encode().value(), "e30=");
  c.set(3, "1700000000000-0");
  EXPECT_EQ(c.encode().value(), "eyIzIjoiMTcwMDAwMDAwMDAwMC0wIn0=");
  auto back = CompositeCursor::decode("eyIzIjoiMTcwMDAwMDAwMDAwMC0wIn0=");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(CompositeCursor::decode("e30=")->empty());

  c.set(0, "a");
  c.set(65535, "7");
  EXPECT_EQ(json_of_cursor(c), R"({"0":"a","3":"1700000000000-0","65535":"7"})");
}

TEST(CompositeCursor, EscapesPositionsAndRoundTrips) {
  CompositeCursor c;
  c.set(1, std::string_view("q\"b\\s\b\f\n\r\t\x01\x1f\x7f \xc3\xa9/"));
  EXPECT_EQ(json_of_cursor(c), "{\"1\":\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9/\"}");
  auto back = CompositeCursor::decode(c.encode().value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
  EXPECT_EQ(**back->find(1), **c.find(1));

  c.set(2, std::string_view("\0", 1));
  EXPECT_NE(json_of_cursor(c).find(R"("2":"\u0000")"), std::string::npos);
  EXPECT_EQ(CompositeCursor::decode(c.encode().value()).value(), c);

  // A position that is not text cannot be written into a decodable cursor.
  CompositeCursor bad;
  bad.set(4, std::string_view("\xff"));
  ASSERT_FALSE(bad.encode().has_value());
  EXPECT_NE(bad.encode().error().message.find("shard 4"), std::string::npos);
}

TEST(CompositeCursor, DecodeFailuresCarryTheFailingStepsMessage) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"e30", "Invalid padding"},
      {"e3 0=", "Invalid symbol 32, offset 2."},
      {"", "EOF while parsing a value at line 1 column 1"},
      {cursor_of_json("{\"1\":5}"), "invalid type: number, expected a position string at line 1 column 6"},
      {cursor_of_json("{\"1\":\"a\", \"2\":null}"), "invalid type: null, expected a position string at line 1 column 15"},
      {cursor_of_json("{\"1\":2,\"1\":\"a\"}"), "invalid type: number, expected a position string at line 1 column 6"},
      {cursor_of_json(" []"), "invalid type: array, expected an object of shard positions at line 1 column 2"},
      {cursor_of_json("{\"1\":\"a\"} x"), "trailing characters at line 1 column 11"},
      {cursor_of_json("{\"007\":\"1-0\"}"), "non-canonical shard key \"007\" (parses to 7, canonical form is 7)"},
      {cursor_of_json("{\"+7\":\"1-0\"}"), "non-canonical shard key \"+7\" (parses to 7, canonical form is 7)"},
      {cursor_of_json("{\"70000\":\"1-0\"}"), "shard key \"70000\" is not a valid u16"},
      {cursor_of_json("{\"-1\":\"1-0\"}"), "shard key \"-1\" is not a valid u16"},
      {cursor_of_json("{\"\":\"1-0\"}"), "shard key \"\" is not a valid u16"},
      {cursor_of_json("{\"+\":\"1-0\"}"), "shard key \"+\" is not a valid u16"},
      {cursor_of_json("{\" 1\":\"1-0\"}"), "shard key \" 1\" is not a valid u16"},
      {cursor_of_json("{\"a\\\"b\\n\\u0001\":\"1-0\"}"), "shard key \"a\\\"b\\n\\u{1}\" is not a valid u16"},
  };
  for (const auto& c : cases) {
    auto r = CompositeCursor::decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(CompositeCursor, DecodeAcceptsWhitespaceAndKeepsTheLastRepeatedKey) {
  auto c = CompositeCursor::decode(cursor_of_json(" \n{ \"1\" : \"a\" , \"1\":\"b\", \"0\":\"z\"}\t"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->size(), 2u);
  EXPECT_EQ(**c->find(1), "b");
  EXPECT_EQ(**c->find(0), "z");
  EXPECT_EQ(c->find(2), nullptr);
}

TEST(PositionKinds, Classify) {
  struct Case {
    const char* text;
    PositionKind kind;
  } cases[] = {
      {"1-0", PositionKind::StreamId},
      {"+1-+0", PositionKind::StreamId},
      {"1700000000000-0", PositionKind::StreamId},
      {"18446744073709551615-18446744073709551615", PositionKind::StreamId},
      {"1-", PositionKind::Opaque},
      {"-1", PositionKind::Opaque},
      {"1-2-3", PositionKind::Opaque},
      {"1--2", PositionKind::Opaque},
      {"18446744073709551616-0", PositionKind::Opaque},
      {"42", PositionKind::Sequence},
      {"+42", PositionKind::Sequence},
      {"340282366920938463463374607431768211455", PositionKind::Sequence},
      {"340282366920938463463374607431768211456", PositionKind::Opaque},
      {"+", PositionKind::Opaque},
      {"-", PositionKind::Opaque},
      {"abc", PositionKind::Opaque},
      {"", PositionKind::Opaque},
      {"1:2", PositionKind::Opaque},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_position(c.text), c.kind) << c.text;
}

TEST(PositionKinds, AdvanceKeepsOneKindPerShard) {
  CompositeCursor c;
  EXPECT_TRUE(advance_position(c, 1, "1-0"));
  EXPECT_TRUE(advance_position(c, 1, "0-5"));  // backwards is fine
  EXPECT_EQ(**c.find(1), "0-5");
  EXPECT_FALSE(advance_position(c, 1, "17"));
  EXPECT_EQ(**c.find(1), "0-5");
  EXPECT_TRUE(advance_position(c, 2, "17"));
  EXPECT_FALSE(advance_position(c, 2, "abc"));
  EXPECT_TRUE(advance_position(c, 3, "abc"));
  EXPECT_TRUE(advance_position(c, 3, ""));
  EXPECT_EQ(c.size(), 3u);
}

TEST(PositionKinds, CopiesShareTexts) {
  CompositeCursor a;
  a.set(1, "1-0");
  CompositeCursor b = a;
  EXPECT_EQ(a.find(1)->get(), b.find(1)->get());
  advance_position(b, 1, "2-0");
  EXPECT_EQ(**a.find(1), "1-0");
  EXPECT_FALSE(a == b);
  b.set(1, "1-0");
  EXPECT_TRUE(a == b);
  b.set(2, "x");
  EXPECT_FALSE(a == b);
}

TEST(PositionOrder, Compare) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  } cases[] = {
      {"9-1", "10-0", std::strong_ordering::less},
      {"1-5", "1-10", std::strong_ordering::less},
      {"1-0", "1-00", std::strong_ordering::equal},
      {"+1-0", "1-0", std::strong_ordering::equal},
      {"9", "10", std::strong_ordering::less},
      {"340282366920938463463374607431768211455", "18446744073709551616", std::strong_ordering::greater},
      {"b", "a10", std::strong_ordering::greater},
      {"10", "9-5", std::strong_ordering::less},
      {"ab", "abc", std::strong_ordering::less},
      {"\xc3\xa9", "z", std::strong_ordering::greater},  // bytes compare unsigned
      {"", "", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_positions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_positions(c.b, c.a), 0 <=> c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace cursor_test
}  // namespace zor::bus
