// Writing JSON text by hand where a document is assembled from pieces
// (stored event texts copied verbatim, cursors) rather than dumped from a
// JSON value.
#pragma once

#include <string>
#include <string_view>

namespace zor {

// Appends `text` as a JSON string: '"' and '\\' escaped, U+0008, U+0009,
// U+000A, U+000C and U+000D as \b \t \n \f \r, other characters below U+0020
// as \u00xx (lowercase hex), every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zor
