#include "mesh/connect/transfer_header.h"

#include "base/compact.h"

namespace zor::mesh {

std::vector<uint8_t> write_transfer_header(const TransferHeader& h) {
    std::vector<uint8_t> out;
    CompactWriter w(out);
    if (!h.total_len) {
        w.write_u8(0x01);
        return out;
    }
    w.write_u8(0x00);
    w.write_varint(*h.total_len);
    return out;
}

}  // namespace zor::mesh
