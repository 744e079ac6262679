#include "wire/framing.h"

#include <algorithm>
#include <cstring>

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
    if (!e.empty()) std::memcpy(out, e.data(), e.size());
    out += e.size();
  }
}

std::vector<Bytes> read_events(const Bytes& plaintext, size_t event_count) {
  std::vector<Bytes> events;
  events.reserve(std::min(plaintext.size() / 4, event_count));
  const uint8_t* p = plaintext.data();
  size_t off = 0;
  const size_t total = plaintext.size();
  while (events.size() < event_count && total - off >= 4) {
    const uint32_t len = load_le<uint32_t>(p + off);
    off += 4;
    if (total - off < len) break;  // incomplete frame
    events.push_back(plaintext.slice(off, len));
    off += len;
  }
  return events;
}

}  // namespace zor::wire
