#include "link_options.h"

#include <array>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "crypto/secret.h"

namespace zor::py {

namespace {

// What SocketAddr::parse refuses, in the parser's words.
constexpr std::string_view kAddrSyntax = "invalid socket address syntax";

struct RoleText {
  std::string_view text;
  bus::LinkRole role;
};
constexpr RoleText kRoles[] = {{"initiator", bus::LinkRole::Initiator}, {"responder", bus::LinkRole::Responder}};

struct ReliabilityText {
  std::string_view text;
  bus::LinkReliability mode;
};
constexpr ReliabilityText kReliabilities[] = {{"none", bus::LinkReliability::None},
                                              {"light", bus::LinkReliability::Light},
                                              {"full", bus::LinkReliability::Full}};

void wipe_text(std::optional<std::string>& s) {
  if (s) crypto::wipe(s->data(), s->size());
}

// Decoded key bytes that wipe themselves.
struct KeyBytes {
  std::array<uint8_t, 32> bytes{};
  ~KeyBytes() { crypto::wipe(bytes.data(), bytes.size()); }
};

// "<option> hex" failures and the 32-byte length rule, in that order.
Result<void, std::string> decode_key(std::string_view option, const std::string& text, KeyBytes& out) {
  auto decoded = hex_decode(text);
  if (!decoded) return Err("Invalid " + std::string(option) + " hex: " + decoded.error().display());
  std::vector<uint8_t>& v = *decoded;
  const bool fits = v.size() == out.bytes.size();
  if (fits) std::copy(v.begin(), v.end(), out.bytes.begin());
  crypto::wipe(v.data(), v.size());
  if (!fits) return Err(std::string(option) + " must be exactly 32 bytes");
  return {};
}

}  // namespace

LinkOptions::~LinkOptions() {
  wipe_text(psk);
  wipe_text(secret_key);
}

Result<bus::LinkConfig, std::string> link_config_from_options(const LinkOptions& o) {
  bus::LinkConfig c;

  auto bind = SocketAddr::parse(*o.bind_addr);
  if (!bind) return Err("Invalid zor_bind_addr: " + std::string(kAddrSyntax));
  c.bind_addr = *bind;

  if (!o.peer_addr) return Err(std::string("zor_peer_addr is required"));
  auto peer = SocketAddr::parse(*o.peer_addr);
  if (!peer) return Err("Invalid zor_peer_addr: " + std::string(kAddrSyntax));
  c.peer_addr = *peer;

  if (!o.psk) return Err(std::string("zor_psk is required"));
  {
    KeyBytes psk;
    if (auto r = decode_key("zor_psk", *o.psk, psk); !r) return Err(std::move(r.error()));
    c.psk = psk.bytes;
  }

  if (!o.role) return Err(std::string("zor_role is required"));
  const RoleText* role = nullptr;
  for (const auto& r : kRoles)
    if (r.text == *o.role) role = &r;
  if (!role) return Err("Invalid zor_role: " + *o.role + ". Use 'initiator' or 'responder'");
  c.role = role->role;

  if (c.role == bus::LinkRole::Initiator) {
    if (!o.peer_public_key) return Err(std::string("zor_peer_public_key is required for initiator"));
    KeyBytes peer_key;
    if (auto r = decode_key("zor_peer_public_key", *o.peer_public_key, peer_key); !r) return Err(std::move(r.error()));
    c.peer_static_pubkey = peer_key.bytes;
  } else {
    // Both presence tests come before any decoding.
    if (!o.secret_key) return Err(std::string("zor_secret_key is required for responder"));
    if (!o.public_key) return Err(std::string("zor_public_key is required for responder"));
    KeyBytes secret;
    if (auto r = decode_key("zor_secret_key", *o.secret_key, secret); !r) return Err(std::move(r.error()));
    KeyBytes pub;
    if (auto r = decode_key("zor_public_key", *o.public_key, pub); !r) return Err(std::move(r.error()));
    c.static_keypair.emplace(secret.bytes, pub.bytes);
  }

  if (o.reliability) {
    const ReliabilityText* rel = nullptr;
    for (const auto& r : kReliabilities)
      if (r.text == *o.reliability) rel = &r;
    if (!rel) return Err("Invalid zor_reliability: " + *o.reliability + ". Use 'none', 'light', or 'full'");
    c.reliability = rel->mode;
  }
  if (o.heartbeat_interval_ms) c.heartbeat_interval = Duration::from_millis(*o.heartbeat_interval_ms);
  if (o.session_timeout_ms) c.session_timeout = Duration::from_millis(*o.session_timeout_ms);
  if (o.batched_io) c.batched_io = *o.batched_io;
  if (o.packet_pool_size) c.packet_pool_size = *o.packet_pool_size;
  return c;
}

}  // namespace zor::py
