// HandshakePacer: per-source admission budget for inbound handshake
// datagrams, applied before they reach Noise, so a flood from one address
// or from many cannot make the responder spend a DH per datagram.
//
// Within each window a source may send `per_source` datagrams; beyond that
// it draws on an `excess` budget shared by all sources; and at most `total`
// are admitted per window overall. At most `max_sources` sources are
// tracked: at that size the table is swept of stale sources and, if still
// full, cleared. Callers hold a mutex around the pacer; no locks inside.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/duration.h"
#include "base/socket_addr.h"

namespace zor::wire {

struct HandshakePacerConfig {
  Duration window = Duration::from_secs(1);
  size_t max_sources = 4096;
  uint32_t per_source = 5;
  uint32_t excess = 32;
  uint32_t total = 256;
};

class HandshakePacer {
 public:
  // The window and last-sweep clocks start at `now_ns` (monotonic nanoseconds).
  explicit HandshakePacer(HandshakePacerConfig cfg = {}, uint64_t now_ns = monotonic_nanos());

  // True when the datagram from `source` may go on to the handshake.
  bool admit(const SocketAddr& source) { return admit(source, monotonic_nanos()); }
  // The same at an explicit monotonic time (tests drive time this way).
  bool admit(const SocketAddr& source, uint64_t now_ns);

  size_t tracked_sources() const noexcept { return sources_.size(); }

 private:
  struct Source {
    uint32_t count = 0;
    uint64_t window_start = 0;
  };

  HandshakePacerConfig cfg_;
  uint64_t window_ns_;
  std::unordered_map<SocketAddr, Source, SocketAddrHash> sources_;
  uint64_t global_start_;
  uint32_t total_admitted_ = 0;
  uint32_t excess_admitted_ = 0;
  uint64_t last_sweep_;
};

}  // namespace zor::wire
