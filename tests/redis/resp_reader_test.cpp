#include "redis/resp_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zor::redis {
namespace resp_reader_test {

using T = Value::Type;

// Feeds the whole input at once, then again one byte at a time: both must
// give the same replies, since the network may split a reply anywhere.
std::vector<Value> read_all(std::string_view wire, bool bytewise) {
  RespReader r;
  std::vector<Value> out;
  auto drain = [&] {
    for (;;) {
      auto v = r.next();
      EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
      if (!v || !*v) return;
      out.push_back(std::move(**v));
    }
  };
  if (bytewise) {
    for (char c : wire) {
      r.feed(std::string_view(&c, 1));
      drain();
    }
  } else {
    r.feed(wire);
    drain();
  }
  EXPECT_EQ(r.buffered(), 0u);
  return out;
}

Value map_of(std::vector<Value> kv) { return Value::array(std::move(kv), T::Map); }

TEST(RespReader, ParsesEveryReplyTypeWholeAndSplit) {
  Value verbatim = Value::of_text(T::Verbatim, "Some string");
  verbatim.format = "txt";
  struct Case {
    std::string wire;
    Value want;
  } cases[] = {
      {"+OK\r\n", Value::simple("OK")},
      {"-ERR unknown command 'FOO'\r\n", Value::error("ERR unknown command 'FOO'")},
      {":-42\r\n", Value::of_integer(-42)},
      {":9223372036854775807\r\n", Value::of_integer(INT64_MAX)},
      {"$5\r\nhe\r\no\r\n", Value::bulk("he\r\no")},
      {"$0\r\n\r\n", Value::bulk("")},
      {"$-1\r\n", Value::nil()},
      {"*-1\r\n", Value::nil()},
      {"_\r\n", Value::nil()},
      {"*0\r\n", Value::array({})},
      {"*2\r\n$1\r\na\r\n*1\r\n:1\r\n", Value::array({Value::bulk("a"), Value::array({Value::of_integer(1)})})},
      {",3.25\r\n", Value::of_double(3.25)},
      {",-inf\r\n", Value::of_double(-INFINITY)},
      {"#t\r\n", Value::of_bool(true)},
      {"#f\r\n", Value::of_bool(false)},
      {"(3492890328409238509324850943850943825024385\r\n",
       Value::of_text(T::BigNumber, "3492890328409238509324850943850943825024385")},
      {"=15\r\ntxt:Some string\r\n", verbatim},
      {"!21\r\nSYNTAX invalid syntax\r\n", Value::error("SYNTAX invalid syntax")},
      {"%2\r\n+a\r\n:1\r\n+b\r\n:2\r\n",
       map_of({Value::simple("a"), Value::of_integer(1), Value::simple("b"), Value::of_integer(2)})},
      {"~2\r\n:1\r\n:2\r\n", Value::array({Value::of_integer(1), Value::of_integer(2)}, T::Set)},
      {">2\r\n+message\r\n+x\r\n", Value::array({Value::simple("message"), Value::simple("x")}, T::Push)},
      // An attribute is read and dropped; the reply it annotates takes its place,
      // also inside an aggregate.
      {"|1\r\n+ttl\r\n:3\r\n:7\r\n", Value::of_integer(7)},
      {"*2\r\n|1\r\n+k\r\n+v\r\n:1\r\n:2\r\n", Value::array({Value::of_integer(1), Value::of_integer(2)})},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      auto got = read_all(c.wire, bytewise);
      ASSERT_EQ(got.size(), 1u) << c.wire;
      EXPECT_EQ(got[0], c.want) << c.wire << " got " << got[0].debug();
    }
  }
}

TEST(RespReader, HandsOutPipelinedRepliesInOrder) {
  auto got = read_all("+OK\r\n:1\r\n*1\r\n$3\r\nfoo\r\n-ERR x\r\n", true);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Value::simple("OK"));
  EXPECT_EQ(got[1], Value::of_integer(1));
  EXPECT_EQ(got[2], Value::array({Value::bulk("foo")}));
  EXPECT_EQ(got[3], Value::error("ERR x"));
}

// A socket read of zero bytes reaches the reader as an empty view, possibly
// with a null pointer, before any buffer exists (checked under UBSan).
TEST(RespReader, EmptyInputIsHarmlessOnAFreshAndOnAPartlyFilledReader) {
  RespReader r;
  r.feed(std::string_view());
  r.feed("");
  EXPECT_EQ(r.buffered(), 0u);
  auto none = r.next();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  r.feed("+O");
  r.feed(std::string_view());
  r.feed("K\r\n");
  auto v = r.next();
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ(**v, Value::simple("OK"));
}

TEST(RespReader, LargeBulkArrivingInPiecesIsAssembledOnce) {
  std::string body(3 * 1024 * 1024, 'x');
  body[12345] = '\r';
  std::string wire = "$" + std::to_string(body.size()) + "\r\n" + body + "\r\n:5\r\n";
  RespReader r;
  std::vector<Value> got;
  for (size_t off = 0; off < wire.size(); off += 4096) {
    r.feed(std::string_view(wire).substr(off, 4096));
    for (;;) {
      auto v = r.next();
      ASSERT_TRUE(v.has_value());
      if (!*v) break;
      got.push_back(std::move(**v));
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, body);
  EXPECT_EQ(got[1], Value::of_integer(5));
}

// skip_simple consumes exactly one whole "+QUEUED" reply at the start of
// the unread input, and otherwise leaves the reply for next().
TEST(RespReader, SkipSimpleTakesOnlyAWholeMatchingReply) {
  struct Case {
    std::string_view wire;
    bool skipped;
    std::optional<std::string_view> next_text;  // text of the reply next() hands out after
  } cases[] = {
      {"+QUEUED\r\n+OK\r\n", true, "OK"},
      {"+QUEUED\r\n", true, std::nullopt},
      {"+QUEUED\r", false, std::nullopt},         // not complete yet
      {"+QUEUEDX\r\n", false, "QUEUEDX"},
      {"+QUEUE\r\n", false, "QUEUE"},
      {"-ERR unknown command\r\n", false, "ERR unknown command"},
      {"$6\r\nQUEUED\r\n", false, "QUEUED"},      // a bulk string is not the simple reply
  };
  for (const auto& c : cases) {
    RespReader r;
    r.feed(c.wire);
    EXPECT_EQ(r.skip_simple("QUEUED"), c.skipped) << c.wire;
    auto v = r.next();
    ASSERT_TRUE(v.has_value()) << c.wire;
    EXPECT_EQ(v->has_value(), c.next_text.has_value()) << c.wire;
    if (*v && c.next_text) {
      EXPECT_EQ((*v)->text, *c.next_text) << c.wire;
    }
  }

  // Inside an open aggregate the next bytes are an element, not a reply.
  RespReader r;
  r.feed("*2\r\n");
  ASSERT_TRUE(r.next().has_value());
  r.feed("+QUEUED\r\n+OK\r\n");
  EXPECT_FALSE(r.skip_simple("QUEUED"));
  auto v = r.next();
  ASSERT_TRUE(v && *v);
  ASSERT_EQ((*v)->elements.size(), 2u);
  EXPECT_EQ((*v)->elements[0].text, "QUEUED");
}

// A tallied array keeps its element count and its error elements only, also
// when the reply arrives one byte at a time; other replies are unaffected.
TEST(RespReader, TalliedArrayKeepsCountAndErrors) {
  struct Case {
    std::string_view wire;
    int64_t count;
    std::vector<std::string> errors;
  } cases[] = {
      {"*3\r\n$15\r\n1700000000000-0\r\n-ERR wrong\r\n:5\r\n", 3, {"ERR wrong"}},
      {"*2\r\n*2\r\n$1\r\na\r\n-E inner\r\n!7\r\nE outer\r\n", 2, {"E outer"}},  // nested errors stay inside
      {"*0\r\n", 0, {}},
      {"|1\r\n+key\r\n+val\r\n*2\r\n-ERR a\r\n$1\r\nb\r\n", 2, {"ERR a"}},  // after an attribute
      {"*2\r\n+OK\r\n$0\r\n\r\n", 2, {}},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      RespReader r;
      r.set_tally(true);
      std::optional<Value> got;
      auto pull = [&] {
        auto v = r.next();
        ASSERT_TRUE(v.has_value());
        if (*v) got = std::move(**v);
      };
      if (bytewise) {
        for (char ch : c.wire) {
          r.feed(std::string_view(&ch, 1));
          if (!got) pull();
        }
      } else {
        r.feed(c.wire);
        pull();
      }
      ASSERT_TRUE(got) << c.wire;
      EXPECT_EQ(got->type, T::Array) << c.wire;
      EXPECT_EQ(got->integer, c.count) << c.wire;
      std::vector<std::string> errors;
      for (const auto& e : got->elements) {
        EXPECT_TRUE(e.is_error()) << c.wire;
        errors.push_back(e.text);
      }
      EXPECT_EQ(errors, c.errors) << c.wire;
    }
  }

  // Off again: the next array is whole.
  RespReader r;
  r.set_tally(true);
  r.feed("+OK\r\n");
  EXPECT_EQ(r.next().value(), Value::simple("OK"));
  r.set_tally(false);
  r.feed("*1\r\n$1\r\nx\r\n");
  auto whole = r.next();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, Value::array({Value::bulk("x")}));
}

TEST(RespReader, RefusesMalformedInputAndStaysFailed) {
  const char* bad[] = {
      "?what\r\n",                 // unknown type byte
      ":12a\r\n",                  // trailing garbage in an integer
      ":99999999999999999999\r\n", // integer overflow
      ":\r\n",                     // empty integer
      "$-2\r\n",                   // negative length
      "$3\r\nabcde\r\n",           // bulk not followed by CRLF
      "$999999999999\r\n",         // above the bulk limit
      "*-5\r\n",                   // negative count
      "~-1\r\n",                   // null is only for arrays
      "#x\r\n",                    // bad boolean
      ",1.5x\r\n",                 // bad double
      "(12a\r\n",                  // bad big number
      "=2\r\nab\r\n",              // verbatim without format
      "+OK\rX",                    // CR without LF
      "\r\n",                      // empty line
  };
  for (const char* wire : bad) {
    RespReader r;
    r.feed(wire);
    auto v = r.next();
    ASSERT_FALSE(v.has_value()) << wire;
    EXPECT_EQ(v.error().kind, RedisError::Kind::Protocol) << wire;
    r.feed("+OK\r\n");
    EXPECT_FALSE(r.next().has_value()) << "a failed reader must not resynchronise: " << wire;
  }
}

TEST(RespReader, BoundsNestingDepthAndLineLength) {
  RespReader deep;
  std::string wire;
  for (size_t i = 0; i <= RespReader::kMaxDepth; ++i) wire += "*1\r\n";
  deep.feed(wire);
  EXPECT_FALSE(deep.next().has_value());

  RespReader ok;
  std::string nested;
  for (size_t i = 0; i < RespReader::kMaxDepth; ++i) nested += "*1\r\n";
  ok.feed(nested + ":1\r\n");
  auto v = ok.next();
  ASSERT_TRUE(v.has_value() && v->has_value());

  RespReader longline;
  longline.feed("+" + std::string(RespReader::kMaxLineLen + 1, 'a'));
  EXPECT_FALSE(longline.next().has_value());
}

TEST(RespReader, HugeAnnouncedCountDoesNotReserveMemory) {
  RespReader r;
  r.feed("*4294967295\r\n:1\r\n");
  auto v = r.next();
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->has_value());
}

}  // namespace resp_reader_test
}  // namespace zor::redis
