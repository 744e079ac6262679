#include "mesh/connect/prologue.h"

#include <cstring>

#include "base/endian.h"

namespace zor::mesh {

HandshakePrologue handshake_prologue(uint64_t initiator_node_id, uint64_t responder_node_id) noexcept {
    static constexpr char kLabel[] = "zor-handshake-v1";
    HandshakePrologue p{};
    std::memcpy(p.data(), kLabel, 16);
    store_le<uint64_t>(p.data() + 16, initiator_node_id & 0xFFFF'FFFFu);
    store_le<uint64_t>(p.data() + 24, responder_node_id & 0xFFFF'FFFFu);
    return p;
}

}  // namespace zor::mesh
