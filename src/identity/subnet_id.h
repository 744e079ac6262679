#pragma once
// A subnet's place in the four-level subnet tree.
//
// Shape: 32 bits holding up to four 8-bit levels, the top level in the most
// significant byte. 0 is the global subnet. Trailing zero bytes mean fewer
// levels; a zero byte with a non-zero byte below it is a level of value 0
// (1.0.3 is three levels).

#include <cstdint>
#include <span>
#include <string>

namespace zor::identity {

struct SubnetId {
    std::uint32_t value = 0;

    static constexpr SubnetId global() { return {}; }

    // Packs one to four levels, top level first; missing lower levels are 0.
    // The caller passes at most four levels.
    static SubnetId from_levels(std::span<const std::uint8_t> levels);

    // The number of levels shown by the text form: 0 for global, else the
    // position of the lowest non-zero byte counted from the top.
    int depth() const;

    std::uint8_t level(int i) const { return static_cast<std::uint8_t>(value >> (24 - 8 * i)); }

    // "global", or the shown levels in decimal joined by "." ("1.0.3").
    std::string text() const;

    // The mask over the levels this id sets: 0xFFFFFFFF when level 3 is set,
    // else 0xFFFFFF00 when level 2 is, 0xFFFF0000 when level 1 is,
    // 0xFF000000 when level 0 is; 0 for the root, which has no mask.
    constexpr std::uint32_t depth_mask() const {
        if (value & 0xFFu) return 0xFFFFFFFFu;
        if (value & 0xFF00u) return 0xFFFFFF00u;
        if (value & 0xFF0000u) return 0xFFFF0000u;
        if (value) return 0xFF000000u;
        return 0;
    }

    // Whether this id is `other` or one of its ancestors; the root contains
    // every id.
    constexpr bool contains(SubnetId other) const { return ((value ^ other.value) & depth_mask()) == 0; }

    constexpr bool is_root() const { return value == 0; }

    // This id with its least significant set level cleared. The caller
    // checks is_root() first: the root has no parent and is returned as is.
    constexpr SubnetId parent() const {
        for (std::uint32_t byte = 0xFFu; byte != 0; byte <<= 8)
            if (value & byte) return {value & ~byte};
        return {};
    }

    friend bool operator==(SubnetId, SubnetId) = default;
    friend auto operator<=>(SubnetId, SubnetId) = default;
};

}  // namespace zor::identity
