// The JSON forms of a consumer poll shared by the entry layers.
//
// Request: a JSON object holding only the keys "limit" (unsigned integer,
// default 100), "cursor" (string), "filter" (a filter object, filter.h),
// "shards" (array of shard ids 0..65535, possibly empty) and "ordering"
// ("none" or "insertion_ts"); a key whose value is null counts as absent, a
// key given twice counts with its last value. Anything else is refused.
//
// Response: a compact object with exactly these keys, in this order:
//   "events"       the events' payloads in the bus's order: a payload that is
//                  exactly one JSON value (whitespace around it allowed) is
//                  copied verbatim without that whitespace; any other UTF-8
//                  payload becomes a JSON string; a payload that is not
//                  UTF-8 is left out
//   "next_id"      the next cursor, or null
//   "has_more"     true or false
//   "count"        the number of elements of "events"
//   "parse_errors" the payloads that were not one JSON value (written as
//                  strings or left out)
//
// Buffer-too-small response: what a caller whose buffer cannot hold the
// response receives instead; it echoes the request's cursor as "next_id" so
// the caller can poll again with the same cursor and a larger buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bus/adapter.h"
#include "bus/poll.h"

namespace zor::bus {

inline constexpr uint64_t kDefaultPollLimit = 100;

struct PollRequestError {
  enum class Kind {
    NotUtf8,  // the request text is not UTF-8
    Invalid,  // not JSON, not an object, an unknown key or a wrong value
  };
  Kind kind = Kind::Invalid;
  std::string message;
};

// `text` absent: every default.
Result<PollRequest, PollRequestError> poll_request_from_json(std::optional<std::string_view> text);

// The payload's JSON text without surrounding whitespace when the payload
// is exactly one JSON value (nesting at most 128 deep) with only spaces,
// tabs, line feeds and carriage returns around it.
std::optional<std::string_view> payload_json_value(std::string_view payload);

std::string poll_response_json(std::span<const StoredEvent> events, const std::optional<std::string>& next_id,
                               bool has_more);

// {"buffer_too_small":true,"count":0,"events":[],"events_dropped":N,
//  "has_more":true,"next_id":<cursor or null>,"parse_errors":0}: at most 133
// bytes without a cursor, 131 + c with a cursor of c characters that need no
// escaping.
std::string poll_buffer_too_small_json(uint64_t events_dropped, const std::optional<std::string>& cursor);

// The fixed substitute used when the buffer-too-small object cannot be made.
inline constexpr std::string_view kPollBufferTooSmallFallback =
    R"({"events":[],"next_id":null,"has_more":true,"count":0,"parse_errors":0,"buffer_too_small":true})";

}  // namespace zor::bus
