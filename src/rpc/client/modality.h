// The modalities a model announces, read back from the comma-separated
// "modalities" value of its tags.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zor::rpc {

enum class Modality : std::uint8_t {
    Text = 0,
    Image = 1,
    Audio = 2,
    Video = 3,
    Code = 4,
    Embedding = 5,
    ToolUse = 6,
};

// "text", "image", "audio", "video", "code", "embedding", "tool_use".
std::string_view modality_name(Modality m);

// One modality per comma-separated piece, in order; empty pieces are kept
// (an empty text is one piece). Pieces are compared byte for byte, nothing
// trimmed; a piece that names no modality reads as Text.
std::vector<Modality> parse_modalities(std::string_view text);

}  // namespace zor::rpc
