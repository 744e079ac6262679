// UTF-8: the one table of well-formed sequences, and everything the system
// does with it. Validation is strict: shortest forms only, no surrogates
// (U+D800 to U+DFFF), nothing above U+10FFFF. Text read from a peer, a file
// or a caller passes through here before it is treated as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zor {

// Length (1..4) of the well-formed sequence starting at data[i], or 0 when
// none starts there (also when it is cut off by the end of data).
// Precondition: i < data.size().
size_t utf8_sequence_length(std::span<const uint8_t> data, size_t i) noexcept;
inline size_t utf8_sequence_length(std::string_view s, size_t i) noexcept {
  return utf8_sequence_length(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), i);
}

bool is_valid_utf8(std::span<const uint8_t> data) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
  return is_valid_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Where ill-formed input first goes wrong. `valid_up_to`: the length of the
// longest well-formed prefix. `error_len`: how many bytes from there form
// no sequence (1..3: the lead byte and the continuation bytes that could
// still have completed it), or 0 when the input ends inside a sequence that
// more bytes could have completed.
struct Utf8Fault {
  size_t valid_up_to = 0;
  size_t error_len = 0;
};
// Nothing for well-formed input.
std::optional<Utf8Fault> find_utf8_fault(std::span<const uint8_t> data) noexcept;

// The fault's text: "invalid utf-8 sequence of {error_len} bytes from index
// {valid_up_to}", or "incomplete utf-8 byte sequence from index
// {valid_up_to}" when the input ends inside a sequence.
std::string utf8_fault_text(const Utf8Fault& fault);

// Decodes one scalar value at s[i] and advances `i` past it. Where no
// well-formed sequence starts, returns U+FFFD and consumes one byte.
// Precondition: i < s.size().
char32_t decode_utf8_lossy(std::string_view s, size_t& i) noexcept;

// Appends the encoding of a scalar value (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// `s` with every ill-formed part replaced by U+FFFD: one replacement per
// maximal prefix of a well-formed sequence (the lead byte and the
// continuation bytes that could still have completed it), or per stray byte.
std::string utf8_lossy(std::string_view s);

}  // namespace zor
