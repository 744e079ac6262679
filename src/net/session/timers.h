// Every clock rule of a session, in one place:
//
//   handshake attempt   one wait of `handshake_timeout` per attempt, after
//                       failed attempt n a pause of min(n x 100 ms, 5 s)
//                       while n < handshake_retries
//   handshake repeat    within one attempt, message 1 goes out again with
//                       the same bytes after gaps of 250 ms, 500 ms, 1 s,
//                       ... (doubling, each within +-25 % of its nominal
//                       length) until answered or the attempt's deadline,
//                       so initiators that started together drift apart
//   handshake re-answer a responder answers a repeated message 1 of its
//                       established session again, paced per address
//   known addresses     an address that completed a handshake stays known
//                       for kRecentHandshakeMemory: its handshake datagrams
//                       skip the budget all sources share
//   heartbeat           one heartbeat at once, then one per interval; a late
//                       tick is not made up in a burst
//   idle timeout        a session with no activity for session_timeout is
//                       over for good
//
// Instants are explicit arguments wherever a rule decides something, so
// tests drive time by hand; only the tasks read the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/duration.h"
#include "net/peer_session.h"
#include "base/socket_addr.h"
#include "net/udp_transport.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::net::session {

using SteadyClock = std::chrono::steady_clock;

inline constexpr auto kHandshakeRetryStep = std::chrono::milliseconds(100);
inline constexpr auto kHandshakeRetryPauseMax = std::chrono::milliseconds(5000);
// How long an address that completed a handshake keeps skipping the shared
// handshake budget (monotonic nanoseconds).
inline constexpr uint64_t kRecentHandshakeMemoryNs = 600'000'000'000;  // 10 minutes

// from + d, or about 30 years after `from` when d is longer than that.
SteadyClock::time_point deadline_after(Duration d, SteadyClock::time_point from = SteadyClock::now());

// The pause after failed handshake attempt n (1 first), or nothing when no
// attempt is left (n >= retries; at least one attempt is always made).
std::optional<std::chrono::milliseconds> handshake_retry_pause(uint64_t n, uint64_t retries);
// The same with a step of `step` instead of 100 ms (still at most 5 s).
std::optional<std::chrono::nanoseconds> handshake_retry_pause(uint64_t n, uint64_t retries, Duration step);

// The gap before repeat k (0 first) of message 1 within one attempt:
// first x 2^k (at most 2^20 x first, and about 30 years), scaled by a
// factor in [0.75, 1.25) that `random` picks (any 64-bit value; each k
// draws its own factor from it). Nothing when `first` is the largest
// duration (repeats switched off).
std::optional<std::chrono::nanoseconds> handshake_repeat_gap(uint64_t k, Duration first, uint64_t random);

// True when a session last active at `last_ns` has been idle longer than
// `timeout` at `now_ns` (both coarse_now_nanos readings; a clock that went
// back counts as no idle time).
bool idle_expired(uint64_t last_ns, uint64_t now_ns, Duration timeout) noexcept;

// When the heartbeat after one sent at `fired` is due, the previous one
// having been due at `due`: one interval later, counted from when it was
// sent if it went out late (a late tick is not made up in a burst).
SteadyClock::time_point next_heartbeat(SteadyClock::time_point due, SteadyClock::time_point fired, Duration interval);

// Sends one heartbeat of `session` to `peer` at once and then one per
// `interval`, until the session goes inactive or `stop` is cancelled (it
// waits on the token, so it ends at once). Counts each heartbeat the system
// accepted in `sent`.
rt::Task<void> run_heartbeat(Duration interval, SocketAddr peer, std::shared_ptr<PeerSession> session,
                             std::shared_ptr<UdpTransport> transport, std::shared_ptr<std::atomic<uint64_t>> sent,
                             rt::CancellationToken stop);

}  // namespace zor::net::session
