#include "rpc/client/modality.h"

#include <array>

namespace zor::rpc {

namespace {

constexpr std::array<std::string_view, 7> kNames = {"text", "image", "audio", "video", "code", "embedding", "tool_use"};

Modality of_piece(std::string_view piece) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == piece) return static_cast<Modality>(i);
    return Modality::Text;
}

}  // namespace

std::string_view modality_name(Modality m) {
    const auto i = static_cast<std::size_t>(m);
    return i < kNames.size() ? kNames[i] : kNames[0];
}

std::vector<Modality> parse_modalities(std::string_view text) {
    std::vector<Modality> out;
    for (;;) {
        const std::size_t comma = text.find(',');
        out.push_back(of_piece(text.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace zor::rpc
