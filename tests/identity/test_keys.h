// Fixed keys and hex helpers shared by the identity tests.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "identity/entity.h"

namespace zor::identity::testing {

inline std::vector<uint8_t> unhex(std::string_view s) { return hex_decode(s).value(); }

template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view s) {
  return hex_decode_array<N>(s).value();
}

// RFC 8032 test 1: its seed gives the public key d75a9801...
inline constexpr std::string_view kSeedA = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kPublicA = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// RFC 8032 test 2.
inline constexpr std::string_view kSeedB = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr std::string_view kPublicB = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

inline EntityKeypair keypair_a() { return EntityKeypair::from_seed(unhex_array<32>(kSeedA)); }
inline EntityKeypair keypair_b() { return EntityKeypair::from_seed(unhex_array<32>(kSeedB)); }
inline EntityKeypair keypair_n(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return EntityKeypair::from_seed(seed);
}

// 32 bytes that decode to no curve point (y = 2).
inline EntityId not_a_point() {
  EntityId id;
  id.bytes[0] = 2;
  return id;
}
// The neutral element: a valid encoding of a small-order point.
inline EntityId small_order_point() {
  EntityId id;
  id.bytes[0] = 1;
  return id;
}

}  // namespace zor::identity::testing
