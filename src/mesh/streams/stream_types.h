// The values of the stream API: how a stream is opened, the handle an open
// returns, the errors of close and send, and the statistics snapshot.
#pragma once

#include <cstdint>
#include <string>

namespace zor::mesh::streams {

// Flag bits of a stream packet header.
inline constexpr uint8_t FLAG_HIGH = 0x80;            // non-reliable packet sent with the high option
inline constexpr uint8_t FLAG_FIRST_RELIABLE = 0x40;  // a stream's first reliable sequence

// The per-event limit of a stream send (one packet's 8108 framed bytes
// less the 4-byte length prefix).
inline constexpr uint64_t STREAM_EVENT_LIMIT = 8104;

struct StreamOpenConfig {
  bool reliable = false;                // default fire-and-forget
  uint32_t window_bytes = 65536;        // send-credit window; 0 = no credit accounting
  uint8_t fairness_weight = 1;          // scheduler quantum multiplier; 0 counts as 1
  bool scheduled = false;               // packets go through the router's fair scheduler
  bool high = false;                    // 0x80 on non-reliable packets (entry layers never set it)
};

// What open_stream returns: the session incarnation and the stream epoch
// it was opened against, so that close and send refuse a later session or
// a re-created stream.
struct StreamHandle {
  uint64_t peer_node_id = 0;
  uint64_t session_generation = 0;
  uint64_t stream_id = 0;
  uint64_t epoch = 0;
  StreamOpenConfig config;
};

struct StreamError {
  enum class Kind : uint8_t { Backpressure, NotConnected, SessionSuperseded, Transport, EventTooLarge, BatchTooLarge };
  Kind kind = Kind::Backpressure;
  std::string text;        // Transport
  uint64_t size = 0;       // EventTooLarge: the event's bytes; BatchTooLarge: the batch's packets
  uint64_t limit = 0;      // EventTooLarge: the limit; BatchTooLarge: the packets the stream takes at most

  static StreamError backpressure() { return {Kind::Backpressure, {}, 0, 0}; }
  static StreamError not_connected() { return {Kind::NotConnected, {}, 0, 0}; }
  static StreamError superseded() { return {Kind::SessionSuperseded, {}, 0, 0}; }
  static StreamError transport(std::string t) { return {Kind::Transport, std::move(t), 0, 0}; }
  static StreamError too_large(uint64_t size, uint64_t limit) { return {Kind::EventTooLarge, {}, size, limit}; }
  // A reliable batch that needs more packets than the stream's window: it
  // could never be taken whole, so it is refused for good, never retried.
  static StreamError batch_too_large(uint64_t packets, uint64_t window) {
    return {Kind::BatchTooLarge, {}, packets, window};
  }

  // The system's texts: "stream would block (queue full)", "stream not
  // connected", "stream's session has been replaced by a successor",
  // "stream transport error: {}", "stream event of {} bytes exceeds the
  // {}-byte per-event limit; nothing was sent", "stream batch of {} packets
  // exceeds the {}-packet window; it can never be sent whole, nothing was
  // sent".
  std::string display() const;
};

inline constexpr const char* kCreditStalledText =
    "stream credit stalled: receiver granted no credit within the send budget";

// A snapshot of one stream (fields read one by one; not atomic as a whole).
struct StreamStats {
  uint64_t tx_seq = 0;
  uint64_t rx_seq = 0;
  uint64_t inbound_pending = 0;
  uint64_t last_activity_ns = 0;
  uint64_t backpressure_events = 0;
  uint64_t credit_grants_received = 0;
  uint64_t credit_grants_sent = 0;
  uint32_t tx_credit_remaining = 0;
  uint32_t tx_window = 0;
  bool active = false;
};

}  // namespace zor::mesh::streams
