// The Noise prologue of a mesh handshake: it binds the handshake to one
// pairing of node ids, so a message 1 meant for another pairing (or built
// with another pre-shared key or responder key) does not read.
//
//   offset size
//   0      16   "zor-handshake-v1" (ASCII, no terminator)
//   16     8    the initiator's node id, low 32 bits, as a little-endian u64
//   24     8    the responder's node id, low 32 bits, as a little-endian u64
//
// Only the low 32 bits of each id enter (the upper ones are written as
// zero): peers built to this layout compute exactly these bytes.
#pragma once

#include <array>
#include <cstdint>

namespace zor::mesh {

using HandshakePrologue = std::array<uint8_t, 32>;

// The initiator passes (own id, peer id); the responder (peer id, own id).
HandshakePrologue handshake_prologue(uint64_t initiator_node_id, uint64_t responder_node_id) noexcept;

}  // namespace zor::mesh
