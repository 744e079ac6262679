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

namespace zor::mesh {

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

    friend bool operator==(SubnetId, SubnetId) = default;
    friend auto operator<=>(SubnetId, SubnetId) = default;
};

}  // namespace zor::mesh
