#include "identity/subnet_id.h"

#include <cassert>

namespace zor::identity {

SubnetId SubnetId::from_levels(std::span<const std::uint8_t> levels) {
    assert(levels.size() <= 4);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < levels.size() && i < 4; ++i) v |= std::uint32_t{levels[i]} << (24 - 8 * i);
    return {v};
}

int SubnetId::depth() const {
    if (value == 0) return 0;
    if (value & 0xFFu) return 4;
    if (value & 0xFF00u) return 3;
    if (value & 0xFF0000u) return 2;
    return 1;
}

std::string SubnetId::text() const {
    const int shown = depth();
    if (shown == 0) return "global";
    std::string out = std::to_string(level(0));
    for (int i = 1; i < shown; ++i) {
        out += '.';
        out += std::to_string(level(i));
    }
    return out;
}

}  // namespace zor::identity
