// The enrollment join request a device sends to join a mesh.
//
// Wire form, integers little-endian:
//   [0..4) "ZMJ1" | [4..36) device EntityId | [36..52) invite nonce
//   [52..84) mesh root EntityId | [84..148) device signature
//   [148..152) name length L u32 | name (UTF-8) | tag count T u32 |
//   T tags, each a u32 length and its UTF-8 bytes
// The fixed part is 156 bytes. The signed payload and the decoder's limits
// belong to device enrollment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "identity/entity.h"

namespace zor::identity {

inline constexpr size_t kJoinRequestFixedLen = 156;

struct JoinRequest {
  EntityId device;
  std::array<uint8_t, 16> nonce{};
  EntityId root;
  Signature signature{};
  std::string name;
  std::vector<std::string> tags;

  // Never fails; lengths and the count are written truncated to 32 bits.
  std::vector<uint8_t> encode() const;
};

}  // namespace zor::identity
