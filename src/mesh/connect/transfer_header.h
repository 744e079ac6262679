// The first message on a blob transfer stream: whether the sender has the
// blob and, if so, how many bytes of it follow.
//
//   found       0x00, then the length as an unsigned LEB128 varint
//               (1 to 10 bytes)
//   not found   0x01
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zor::mesh {

struct TransferHeader {
    // The length of the blob data that follows; absent: not found.
    std::optional<uint64_t> total_len;

    static TransferHeader found(uint64_t len) { return {len}; }
    static TransferHeader not_found() { return {std::nullopt}; }
};

std::vector<uint8_t> write_transfer_header(const TransferHeader& h);

}  // namespace zor::mesh
