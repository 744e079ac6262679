// Both halves of one finished Noise handshake, {initiator, responder}: the
// session keys two ends of a test session hold.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <utility>

#include "crypto/x25519.h"
#include "wire/session_keys.h"

namespace zor::testing {

inline std::pair<wire::SessionKeys, wire::SessionKeys> handshake_keys() {
  const auto server = crypto::StaticKeypair::generate();
  std::array<uint8_t, 32> raw{};
  raw.fill(0x51);
  const crypto::Key32 psk{std::span<const uint8_t, 32>(raw)};
  auto i = wire::NoiseHandshake::initiator(psk, server.public_key, {});
  auto r = wire::NoiseHandshake::responder(psk, server, {});
  EXPECT_TRUE(r.read_message(*i.write_message({})));
  EXPECT_TRUE(i.read_message(*r.write_message({})));
  return {*std::move(i).into_session_keys(), *std::move(r).into_session_keys()};
}

}  // namespace zor::testing
