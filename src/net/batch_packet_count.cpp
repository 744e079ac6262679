#include "net/batch_packet_count.h"

#include "wire/header.h"

namespace zor::net {

void BatchPacketCounter::add(size_t payload_len) noexcept {
  const uint64_t len = payload_len;
  if (split_large_ && len > wire::MAX_EVENT_LEN) {
    if (fill_ != 0) ++count_;
    count_ += len / wire::MAX_EVENT_LEN + (len % wire::MAX_EVENT_LEN != 0 ? 1 : 0);
    fill_ = 0;
    return;
  }
  // len is a buffer's size, far below 2^64 - 2 * 8108: no overflow here.
  const uint64_t framed = len + wire::LENGTH_PREFIX_LEN;
  if (fill_ + framed > wire::MAX_PAYLOAD_LEN) {
    if (fill_ != 0) ++count_;
    fill_ = framed;
  } else {
    fill_ += framed;
  }
}

uint64_t batch_packet_count(std::span<const Bytes> payloads, bool split_large) noexcept {
  BatchPacketCounter counter(split_large);
  for (const Bytes& p : payloads) counter.add(p.size());
  return counter.count();
}

}  // namespace zor::net
