#include "lanvik/event_meta.h"

#include <cstdio>
#include <cstring>

#include "base/endian.h"
#include "base/hash.h"

namespace zor::lanvik {

EventMeta read_event_meta(std::span<const uint8_t> p) {
  EventMeta m;
  m.kind = p[0];
  m.flags = p[1];
  m.reserved = load_le<uint16_t>(p.data() + 2);
  m.origin_hash = load_le<uint64_t>(p.data() + 4);
  m.seq = load_le<uint64_t>(p.data() + 12);
  m.checksum = load_le<uint32_t>(p.data() + 20);
  return m;
}

uint32_t checksum_v2(std::span<const uint8_t> payload) {
  uint8_t head[kEventMetaLen];
  std::memcpy(head, payload.data(), kEventMetaLen);
  std::memset(head + 2, 0, 2);
  std::memset(head + 20, 0, 4);
  return static_cast<uint32_t>(xxh3_64(std::span<const uint8_t>(head, kEventMetaLen), payload.subspan(kEventMetaLen)));
}

uint32_t checksum_v1(std::span<const uint8_t> body) { return static_cast<uint32_t>(xxh3_64(body)); }

void begin_event(std::vector<uint8_t>& out, uint8_t kind, uint64_t origin_hash, uint64_t seq) {
  out.resize(kEventMetaLen);
  out[0] = kind;
  out[1] = 0;
  store_le<uint16_t>(out.data() + 2, 0);
  store_le<uint64_t>(out.data() + 4, origin_hash);
  store_le<uint64_t>(out.data() + 12, seq);
  store_le<uint32_t>(out.data() + 20, 0);
}

void seal_event(std::vector<uint8_t>& payload) {
  // Reserved and checksum are zero here, so the buffer is its own v2 image.
  store_le<uint32_t>(payload.data() + 20, static_cast<uint32_t>(xxh3_64(payload)));
}

Result<EventMeta, LanvikError> check_event(std::string_view store, uint64_t log_seq, std::span<const uint8_t> payload) {
  if (payload.size() < kEventMetaLen) {
    return Err(LanvikError::decode(std::string(store) + " payload too short: " + std::to_string(payload.size()) +
                                   " bytes (need >= 24)"));
  }
  EventMeta m = read_event_meta(payload);
  const uint32_t v2 = checksum_v2(payload);
  if (m.checksum == v2 || m.checksum == checksum_v1(payload.subspan(kEventMetaLen))) return m;
  char buf[160];
  std::snprintf(buf, sizeof buf, " fold: EventMeta checksum mismatch at seq %llu (got 0x%08x, v2 expected 0x%08x)",
                static_cast<unsigned long long>(log_seq), m.checksum, v2);
  return Err(LanvikError::decode(std::string(store) + buf));
}

}  // namespace zor::lanvik
