#include "bus/link_handshake.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rt/time.h"
#include "wire/builder.h"
#include "wire/header.h"

namespace zor::bus {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMaxWait = std::chrono::hours(24 * 365 * 30);  // "30 years"
constexpr auto kRetryStep = std::chrono::milliseconds(100);
constexpr auto kRetryPauseMax = std::chrono::milliseconds(5000);

// now + d, replaced by about 30 years from now when it would not fit.
Clock::time_point deadline_after(Duration d) {
  const auto span = d.to_chrono();
  return Clock::now() + (span > kMaxWait ? std::chrono::duration_cast<Clock::duration>(kMaxWait)
                                         : std::chrono::duration_cast<Clock::duration>(span));
}

crypto::Key32 key_of(const std::array<uint8_t, 32>& bytes) { return crypto::Key32(std::span<const uint8_t, 32>(bytes)); }

// What one attempt's wait saw: a handshake datagram, or why waiting ended.
struct Received {
  SocketAddr from;
  wire::ParsedPacket packet;
};

// The next handshake packet before `deadline`; other datagrams are skipped.
// `accept_source` filters senders before parsing.
template <class Accept>
rt::Task<Result<std::optional<Received>, AdapterError>> next_handshake_packet(net::UdpTransport& transport,
                                                                              Clock::time_point deadline,
                                                                              Accept accept_source) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return std::optional<Received>{};
    auto r = co_await rt::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now),
                                  transport.recv_from());
    if (!r) co_return std::optional<Received>{};
    if (!*r) co_return Err(AdapterError::connection("recv failed: " + r->error().display()));
    net::Datagram d = std::move(**r);
    if (!accept_source(d.from)) continue;
    auto parsed = wire::ZorHeader::parse(d.data.freeze());
    if (!parsed || (parsed->header.flags & wire::FLAG_HANDSHAKE) == 0) continue;
    co_return std::optional<Received>(Received{d.from, std::move(*parsed)});
  }
}

// The pause after failed attempt n, or nothing when no attempt is left.
std::optional<std::chrono::milliseconds> retry_pause(uint64_t n, uint64_t retries) {
  if (n >= retries) return std::nullopt;
  const auto pause = kRetryStep * static_cast<int64_t>(std::min<uint64_t>(n, 1000));
  return std::min<std::chrono::milliseconds>(pause, kRetryPauseMax);
}

rt::Task<Result<LinkHandshakeOutcome, AdapterError>> run_initiator(LinkConfig settings,
                                                                   std::shared_ptr<net::UdpTransport> transport) {
  if (!settings.peer_static_pubkey) co_return Err(AdapterError::fatal("missing peer public key"));
  const crypto::Key32 psk = key_of(settings.psk);
  auto noise = wire::NoiseHandshake::initiator(psk, *settings.peer_static_pubkey, {});
  auto msg1 = noise.write_message({});
  if (!msg1) co_return Err(AdapterError::connection("write_message failed: " + msg1.error().display()));
  wire::PacketBuilder handshake_builder;
  const Bytes packet = handshake_builder.build_handshake(*msg1);
  const SocketAddr peer = settings.peer_addr;

  for (uint64_t n = 1;; ++n) {
    AdapterError failure;
    bool answered = false;
    if (auto sent = co_await transport->send_raw(packet, peer); !sent) {
      failure = AdapterError::connection(net::SendError::failed(sent.error()).display());
    } else {
      const auto deadline = deadline_after(settings.handshake_timeout);
      for (;;) {
        auto got = co_await next_handshake_packet(*transport, deadline, [&](const SocketAddr& from) {
          return from == peer;
        });
        if (!got) {
          failure = got.error();
          break;
        }
        if (!*got) {
          failure = AdapterError::connection("handshake timeout");
          break;
        }
        // A message that does not read leaves the state as it was.
        if (noise.read_message((*got)->packet.payload.span())) {
          answered = true;
          break;
        }
      }
    }
    if (answered) {
      auto keys = std::move(noise).into_session_keys();
      if (!keys) co_return Err(AdapterError::fatal("key extraction failed: " + keys.error().display()));
      co_return LinkHandshakeOutcome{std::move(*keys), peer, {}, {}};
    }
    auto pause = retry_pause(n, settings.handshake_retries);
    if (!pause) co_return Err(std::move(failure));
    co_await rt::sleep(*pause);
  }
}

rt::Task<Result<LinkHandshakeOutcome, AdapterError>> run_responder(LinkConfig settings,
                                                                   std::shared_ptr<net::UdpTransport> transport,
                                                                   std::shared_ptr<LinkHandshakePacer> pacer) {
  const crypto::Key32 psk = key_of(settings.psk);
  std::optional<std::string> last_decryption_failure;
  std::optional<SocketAddr> last_paced_out;
  // The public half is derived here once rather than taken from the
  // configuration: a configured public key that does not match the secret
  // must not break the handshake.
  std::optional<crypto::StaticKeypair> keypair;
  if (settings.static_keypair) keypair = crypto::StaticKeypair::from_secret(settings.static_keypair->secret_key);

  // One attempt; its error is retried like any other.
  auto attempt = [&]() -> rt::Task<Result<LinkHandshakeOutcome, AdapterError>> {
    if (!keypair) co_return Err(AdapterError::fatal("missing static keypair"));
    auto noise = wire::NoiseHandshake::responder(psk, *keypair, {});
    const auto deadline = deadline_after(settings.handshake_timeout);
    std::optional<Received> first;
    for (;;) {
      auto got = co_await next_handshake_packet(*transport, deadline, [](const SocketAddr&) { return true; });
      if (!got) co_return Err(got.error());
      if (!*got) {
        if (last_decryption_failure)
          co_return Err(AdapterError::connection("handshake timeout (last handshake datagram from " +
                                                 *last_decryption_failure +
                                                 " did not decrypt \xE2\x80\x94 wrong PSK, wrong peer key, or another "
                                                 "pairing's msg1)"));
        if (last_paced_out)
          co_return Err(AdapterError::connection(
              "handshake timeout (across this handshake sequence every handshake datagram the responder saw was "
              "dropped before Noise by its pacing budget, most recently one from " +
              last_paced_out->to_string() + ")"));
        co_return Err(AdapterError::connection("handshake timeout"));
      }
      const SocketAddr& from = (*got)->from;
      if (!pacer->admit(from)) {
        last_paced_out = from;
        continue;
      }
      if (auto read = noise.read_message((*got)->packet.payload.span()); !read) {
        last_decryption_failure = "(" + from.to_string() + ", " + read.error().display() + ")";
        continue;
      }
      first = std::move(*got);
      break;
    }
    auto msg2 = noise.write_message({});
    if (!msg2) co_return Err(AdapterError::connection("write_message failed: " + msg2.error().display()));
    wire::PacketBuilder handshake_builder;
    const Bytes answer = handshake_builder.build_handshake(*msg2);
    const SocketAddr peer = first->from;
    if (auto sent = co_await transport->send_raw(answer, peer); !sent)
      co_return Err(AdapterError::connection(net::SendError::failed(sent.error()).display()));
    auto keys = std::move(noise).into_session_keys();
    if (!keys) co_return Err(AdapterError::fatal("key extraction failed: " + keys.error().display()));
    co_return LinkHandshakeOutcome{std::move(*keys), peer, first->packet.payload, answer};
  };

  for (uint64_t n = 1;; ++n) {
    auto r = co_await attempt();
    if (r) co_return r;
    auto pause = retry_pause(n, settings.handshake_retries);
    if (!pause) co_return r;
    co_await rt::sleep(*pause);
  }
}

}  // namespace

rt::Task<Result<LinkHandshakeOutcome, AdapterError>> run_link_handshake(LinkConfig settings,
                                                                        std::shared_ptr<net::UdpTransport> transport,
                                                                        std::shared_ptr<LinkHandshakePacer> pacer) {
  if (settings.role == LinkRole::Initiator) co_return co_await run_initiator(std::move(settings), std::move(transport));
  co_return co_await run_responder(std::move(settings), std::move(transport), std::move(pacer));
}

}  // namespace zor::bus
