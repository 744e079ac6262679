#include "net/session/timers.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "rt/time.h"
#include "wire/pool.h"

namespace zor::net::session {

namespace {
constexpr auto kMaxWait = std::chrono::hours(24 * 365 * 30);  // "30 years"
}

SteadyClock::time_point deadline_after(Duration d, SteadyClock::time_point from) {
  const auto span = d.to_chrono();
  return from + (span > kMaxWait ? std::chrono::duration_cast<SteadyClock::duration>(kMaxWait)
                                : std::chrono::duration_cast<SteadyClock::duration>(span));
}

std::optional<std::chrono::milliseconds> handshake_retry_pause(uint64_t n, uint64_t retries) {
  if (n >= retries) return std::nullopt;
  const auto pause = kHandshakeRetryStep * static_cast<int64_t>(std::min<uint64_t>(n, 1000));
  return std::min<std::chrono::milliseconds>(pause, kHandshakeRetryPauseMax);
}

std::optional<std::chrono::nanoseconds> handshake_retry_pause(uint64_t n, uint64_t retries, Duration step) {
  if (n >= retries) return std::nullopt;
  const uint64_t step_ns = step.as_nanos_saturating();
  const uint64_t max_ns = static_cast<uint64_t>(std::chrono::nanoseconds(kHandshakeRetryPauseMax).count());
  const uint64_t k = std::min<uint64_t>(n, 1000);
  const uint64_t pause = step_ns > max_ns / k ? max_ns : std::min(step_ns * k, max_ns);
  return std::chrono::nanoseconds(static_cast<int64_t>(pause));
}

std::optional<std::chrono::nanoseconds> handshake_repeat_gap(uint64_t k, Duration first, uint64_t random) {
  if (first == Duration::max()) return std::nullopt;
  // SplitMix64 of random + k: an independent draw per repeat.
  uint64_t z = random + (k + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  const uint64_t cap_ns = static_cast<uint64_t>(std::chrono::nanoseconds(kMaxWait).count());
  const uint64_t first_ns = std::min(std::max<uint64_t>(first.as_nanos_saturating(), 1), cap_ns);
  const unsigned shift = static_cast<unsigned>(std::min<uint64_t>(k, 20));
  const uint64_t nominal = first_ns > (cap_ns >> shift) ? cap_ns : first_ns << shift;
  // nominal x (3/4 + u/2), u in [0, 1) from the top 32 bits of z.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(nominal) * ((3ull << 31) + (z >> 32)) >> 33;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::max<uint64_t>(static_cast<uint64_t>(scaled), 1)));
}

bool idle_expired(uint64_t last_ns, uint64_t now_ns, Duration timeout) noexcept {
  return now_ns > last_ns && now_ns - last_ns > timeout.as_nanos_saturating();
}

SteadyClock::time_point next_heartbeat(SteadyClock::time_point due, SteadyClock::time_point fired, Duration interval) {
  return deadline_after(interval, std::max(due, fired));
}

rt::Task<void> run_heartbeat(Duration interval, SocketAddr peer, std::shared_ptr<PeerSession> session,
                             std::shared_ptr<UdpTransport> transport, std::shared_ptr<std::atomic<uint64_t>> sent,
                             rt::CancellationToken stop) {
  auto due = SteadyClock::now();
  for (;;) {
    const auto now = SteadyClock::now();
    if (due > now) {
      // Either the token (stop) or the deadline (the next heartbeat) ends the wait.
      auto stopped = co_await rt::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(due - now),
                                          stop.cancelled());
      if (stopped) co_return;
    }
    if (stop.is_cancelled() || !session->active.load(std::memory_order_acquire)) co_return;
    if (co_await transport->send_raw(wire::build_heartbeat(session->pool()), peer))
      sent->fetch_add(1, std::memory_order_relaxed);
    due = next_heartbeat(due, SteadyClock::now(), interval);
  }
}

}  // namespace zor::net::session
