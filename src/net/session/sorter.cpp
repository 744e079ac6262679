#include "net/session/sorter.h"

#include "net/relay.h"

namespace zor::net::session {

SortedDatagram sort_datagram(std::span<const uint8_t> d) noexcept {
  SortedDatagram out;
  if (d.size() >= RELAY_FRAME_HEADER_LEN && d[0] == RELAY_FRAME_KIND) {
    out.kind = DatagramKind::RelayFrame;
    return out;
  }
  if (d.size() < wire::HEADER_LEN) {
    out.kind = DatagramKind::TooShort;
    return out;
  }
  out.header = wire::ZorHeader::decode(d.first<wire::HEADER_LEN>());
  const wire::ZorHeader& h = out.header;
  if (h.magic != wire::MAGIC || h.version != wire::VERSION || h.payload_len > wire::MAX_PAYLOAD_LEN ||
      h.event_count > wire::MAX_EVENTS_PER_PACKET) {
    out.kind = DatagramKind::BadHeader;
  } else if (h.flags & wire::FLAG_HANDSHAKE) {
    out.kind = DatagramKind::Handshake;
  } else if (h.flags & wire::FLAG_HEARTBEAT) {
    out.kind = DatagramKind::Heartbeat;
  } else {
    out.kind = DatagramKind::Sealed;
  }
  return out;
}

}  // namespace zor::net::session
