#include "lanvik/codec_text.h"

namespace zor::lanvik {

namespace {

using Kind = CompactError::Kind;

struct Row {
  Kind kind;
  const char* text;  // nullptr: the codec's own wording, with its values
};

constexpr Row kRows[] = {
    {Kind::UnexpectedEnd, "Hit the end of buffer, expected more data"},
    {Kind::VarintOverflow, "Found a varint that does not terminate within its type"},
    {Kind::InvalidBool, "Found a bool that wasn't 0 or 1"},
    {Kind::InvalidOptionTag, "Found an Option discriminant that wasn't 0 or 1"},
    {Kind::InvalidUtf8, "Tried to parse invalid utf-8"},
    {Kind::TrailingBytes, nullptr},
    {Kind::UnknownVariant, nullptr},
    {Kind::LengthMismatch, nullptr},
    {Kind::DurationOverflow, nullptr},
};

}  // namespace

std::string codec_message(const CompactError& e) {
  for (const Row& r : kRows) {
    if (r.kind != e.kind) continue;
    if (r.text) return r.text;
    if (e.kind == Kind::UnknownVariant) return "The record refuses the value " + std::to_string(e.value);
    return e.display();
  }
  return e.display();
}

Result<void, LanvikError> body_fault(const CompactError& e) { return Err(LanvikError::decode(codec_message(e))); }

}  // namespace zor::lanvik
