#include "bus/link_handshake.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

namespace zor::bus {

namespace {

crypto::Key32 key_of(const std::array<uint8_t, 32>& bytes) { return crypto::Key32(std::span<const uint8_t, 32>(bytes)); }

AdapterError adapter_error(net::session::HandshakeError e) {
  if (e.kind == net::session::HandshakeError::Kind::Fatal) return AdapterError::fatal(std::move(e.message));
  return AdapterError::connection(std::move(e.message));
}

// A configured address that names one real endpoint (not the placeholder
// of a responder that has no fixed peer).
bool is_concrete(const SocketAddr& a) {
  return a.port != 0 && std::any_of(a.ip.begin(), a.ip.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

namespace {

using LinkOutcome = Result<net::session::HandshakeOutcome, AdapterError>;

rt::Task<LinkOutcome> failed(AdapterError e) { co_return Err(std::move(e)); }

rt::Task<LinkOutcome> as_link_outcome(rt::Task<Result<net::session::HandshakeOutcome, net::session::HandshakeError>> t) {
  auto r = co_await std::move(t);
  if (!r) co_return Err(adapter_error(std::move(r).error()));
  co_return std::move(*r);
}

}  // namespace

rt::Task<LinkOutcome> run_link_handshake(const LinkConfig& settings,
                                         const std::shared_ptr<net::session::SessionSocket>& socket,
                                         net::session::SessionInstaller install) {
  const net::session::HandshakeAttempts attempts{settings.handshake_timeout, settings.handshake_retries};
  const SocketAddr peer = settings.peer_addr;
  // The configured peer never competes with strangers for the shared
  // handshake budget.
  if (is_concrete(peer)) socket->handshakes()->set_configured_peer(peer);
  if (settings.role == LinkRole::Initiator) {
    if (!settings.peer_static_pubkey) return failed(AdapterError::fatal("missing peer public key"));
    return as_link_outcome(net::session::start_initiator(key_of(settings.psk), *settings.peer_static_pubkey, peer,
                                                         attempts, socket->transport(), socket->handshakes(),
                                                         std::move(install)));
  }
  if (!settings.static_keypair) return failed(AdapterError::fatal("missing static keypair"));
  // The public half is derived here once rather than taken from the
  // configuration: a configured public key that does not match the secret
  // must not break the handshake.
  return as_link_outcome(net::session::start_responder(
      key_of(settings.psk), crypto::StaticKeypair::from_secret(settings.static_keypair->secret_key), attempts,
      socket->handshakes(), std::move(install)));
}

}  // namespace zor::bus
