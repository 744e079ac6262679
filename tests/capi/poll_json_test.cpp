// The JSON forms of a poll: response rendering, payload classification,
// string escaping and the buffer-too-small object.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "bus/event_json.h"
#include "bus/poll_json.h"

namespace poll_json_test {

using namespace std::string_literals;
using zor::bus::StoredEvent;

StoredEvent event(std::string payload) {
  StoredEvent ev;
  ev.id = "1-0";
  ev.raw = zor::Bytes::from_string(std::move(payload));
  return ev;
}

using zor::bus::Ordering;
using zor::bus::PollRequest;
using zor::bus::PollRequestError;
using zor::bus::poll_request_from_json;

TEST(PollRequestJson, DefaultForms) {
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>(), std::optional<std::string_view>("{}"),
        std::optional<std::string_view>(
            R"({"limit":null,"cursor":null,"filter":null,"shards":null,"ordering":null})")}) {
    auto r = poll_request_from_json(text);
    ASSERT_TRUE(r) << (text ? *text : "(null)");
    EXPECT_EQ(r->limit, 100u);
    EXPECT_FALSE(r->cursor);
    EXPECT_FALSE(r->filter);
    EXPECT_FALSE(r->shards);
    EXPECT_EQ(r->ordering, Ordering::None);
  }
}

TEST(PollRequestJson, Accepted) {
  auto r = poll_request_from_json(
      R"({"limit":5,"limit":7,"cursor":"e30=","shards":[3,0,65535],"ordering":"insertion_ts",)"
      R"("filter":{"$eq":["a",1]}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->limit, 7u);
  EXPECT_EQ(r->cursor, std::optional<std::string>("e30="));
  EXPECT_EQ(r->shards, (std::optional<std::vector<uint16_t>>({3, 0, 65535})));
  EXPECT_EQ(r->ordering, Ordering::InsertionTs);
  ASSERT_TRUE(r->filter);
  EXPECT_EQ(*r->filter, zor::bus::Filter::eq_wrapped("a", 1));

  auto empty = poll_request_from_json(R"({"shards":[],"limit":18446744073709551615})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shards, std::optional<std::vector<uint16_t>>(std::vector<uint16_t>{}));
  EXPECT_EQ(empty->limit, UINT64_MAX);
}

TEST(PollRequestJson, FilterForms) {
  struct Case {
    const char* filter;
    zor::bus::Filter want;
  } cases[] = {
      {R"({"$eq":["a",1]})", zor::bus::Filter::eq_wrapped("a", 1)},
      {R"({"$eq":{"path":"a","value":1,"extra":0}})", zor::bus::Filter::eq_wrapped("a", 1)},
      {R"({"path":"a","value":1})", zor::bus::Filter::eq("a", 1)},
      {R"({"$and":[],"path":"a","value":1})", zor::bus::Filter::all_of({})},
      {R"({"$eq":{"path":"a","value":1,"value":2}})", zor::bus::Filter::eq_wrapped("a", 2)},
      {R"({"$not":{"$or":[{"path":"b","value":"x"}]}})",
       zor::bus::Filter::negate(zor::bus::Filter::any_of({zor::bus::Filter::eq("b", "x")}))},
  };
  for (const auto& c : cases) {
    auto r = poll_request_from_json(std::string(R"({"filter":)") + c.filter + "}");
    ASSERT_TRUE(r) << c.filter << ": " << r.error().message;
    ASSERT_TRUE(r->filter) << c.filter;
    EXPECT_EQ(*r->filter, c.want) << c.filter;
  }
}

TEST(PollRequestJson, Refused) {
  const char* invalid[] = {
      R"({"limit":-1})",        R"({"limit":1.5})",        R"({"limit":1e2})",
      R"({"limit":"10"})",      R"({"ordering":"INSERTION_TS"})", R"({"ordering":3})",
      R"({"shards":[65536]})",  R"({"shards":[1.0]})",     R"({"shards":3})",
      R"({"shards":[-1]})",     R"({"offset":0})",         R"({"cursor":5})",
      "null",                   "[]",                      "",
      " ",                      R"({"limit":1} x)",        R"({"filter":{"$eq":["a"]}})",
      R"({"filter":{"$and":{}}})", R"({"filter":5})",      R"({"filter":{}})",
      R"({"limit":18446744073709551616})",
  };
  for (const char* text : invalid) {
    auto r = poll_request_from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, PollRequestError::Kind::Invalid) << text;
  }
  auto bad_utf8 = poll_request_from_json("{\"cursor\":\"\xff\"}");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind, PollRequestError::Kind::NotUtf8);
}

TEST(PollJson, PayloadsAsValuesStringsOrNothing) {
  std::vector<StoredEvent> events = {event(" {\"a\":1} "), event("hello"), event("\xFF\xFE"),
                                     event("{\"a\":1} x"), event("\t[1, 2 ]\r\n"), event("")};
  EXPECT_EQ(zor::bus::poll_response_json(events, std::nullopt, false),
            R"({"events":[{"a":1},"hello","{\"a\":1} x",[1, 2 ],""],"next_id":null,"has_more":false,)"
            R"("count":5,"parse_errors":4})");
}

TEST(PollJson, CursorAndFlags) {
  EXPECT_EQ(zor::bus::poll_response_json({}, "c\"1"s, true),
            R"({"events":[],"next_id":"c\"1","has_more":true,"count":0,"parse_errors":0})");
}

TEST(PollJson, PayloadDepthLimit) {
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_EQ(zor::bus::payload_json_value(deep), std::optional<std::string_view>(deep));
  std::string deeper = "[" + deep + "]";
  EXPECT_FALSE(zor::bus::payload_json_value(deeper));
}

TEST(PollJson, StringEscapes) {
  std::string out;
  zor::append_json_string(out, "q\"b\\\b\t\n\f\r\x01\x1f\x7f é/"s + '\0');
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é/\\u0000\"");
  // What the escaper writes reads back as the same text.
  auto back = zor::json_read(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::string>(), "q\"b\\\b\t\n\f\r\x01\x1f\x7f é/"s + '\0');
}

TEST(PollJson, BufferTooSmallObject) {
  const std::string none = zor::bus::poll_buffer_too_small_json(UINT64_MAX, std::nullopt);
  EXPECT_EQ(none,
            R"({"buffer_too_small":true,"count":0,"events":[],"events_dropped":18446744073709551615,)"
            R"("has_more":true,"next_id":null,"parse_errors":0})");
  EXPECT_EQ(none.size(), 133u);
  const std::string cursor(124, 'c');
  EXPECT_EQ(zor::bus::poll_buffer_too_small_json(UINT64_MAX, cursor).size(), 131u + 124u);
  EXPECT_EQ(zor::bus::kPollBufferTooSmallFallback.size(), 95u);
}

TEST(EventJson, CompactWithSortedKeys) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"b":1, "a":2})", R"({"a":2,"b":1})"},
      {R"({"b":{"z":[1, {"y":1,"x":2}],"a":null}, "B":true})", R"({"B":true,"b":{"a":null,"z":[1,{"x":2,"y":1}]}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"é":1,"z":2})", R"({"z":2,"é":1})"},  // byte order: 0xC3 after 'z'
      {" 42 ", "42"},
      {R"("s\u0001")", R"("s\u0001")"},
  };
  for (const auto& c : cases) {
    auto v = zor::json_read(c.in, {zor::kJsonMaxDepth, zor::DuplicateKeys::LastWins});
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(zor::bus::canonical_event_json(*v), c.out) << c.in;
  }
}

}  // namespace poll_json_test
