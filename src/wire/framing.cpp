#include "wire/framing.h"

#include <algorithm>
#include <cstring>

#include "base/copy.h"
#include "base/endian.h"

namespace zor::wire {

size_t framed_len(std::span<const Bytes> events) noexcept {
  size_t n = 0;
  for (const Bytes& e : events) n += 4 + e.size();
  return n;
}

void write_frames(std::span<const Bytes> events, uint8_t* out) noexcept {
  for (const Bytes& e : events) {
    const auto len = static_cast<uint32_t>(e.size());
    store_le(out, len);
    out += 4;
    copy_bytes(out, e.data(), e.size());
    out += e.size();
  }
}

namespace {

// Calls f(offset, len) for each complete frame, at most event_count times.
template <class F>
void walk_frames(std::span<const uint8_t> plaintext, size_t event_count, F&& f) {
  const uint8_t* p = plaintext.data();
  const size_t total = plaintext.size();
  size_t off = 0;
  for (size_t n = 0; n < event_count && total - off >= 4; ++n) {
    const uint32_t len = load_le<uint32_t>(p + off);
    off += 4;
    if (total - off < len) break;  // incomplete frame
    f(off, len);
    off += len;
  }
}

}  // namespace

std::vector<Bytes> read_events(const Bytes& plaintext, size_t event_count) {
  std::vector<Bytes> events;
  events.reserve(std::min(plaintext.size() / 4, event_count));
  walk_frames(plaintext.span(), event_count, [&](size_t off, uint32_t len) { events.push_back(plaintext.slice(off, len)); });
  return events;
}

std::vector<EventSpan> event_spans(std::span<const uint8_t> plaintext, size_t event_count) {
  std::vector<EventSpan> spans;
  spans.reserve(std::min(plaintext.size() / 4, event_count));
  // Offsets fit 32 bits: a payload is at most one packet.
  walk_frames(plaintext, event_count,
              [&](size_t off, uint32_t len) { spans.push_back(EventSpan{static_cast<uint32_t>(off), len}); });
  return spans;
}

}  // namespace zor::wire
