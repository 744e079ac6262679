#include "channel/name.h"

#include <algorithm>
#include <cstdio>

#include "base/debug_text.h"
#include "base/hash.h"
#include "base/utf8.h"

namespace zor::channel {

namespace {

bool acceptable(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
}

ChannelNameError invalid_format(std::string text) {
  ChannelNameError e{ChannelNameError::Kind::InvalidFormat};
  e.text = std::move(text);
  return e;
}

}  // namespace

std::string ChannelNameError::display() const {
  switch (kind) {
    case Kind::Empty: return "channel name is empty";
    case Kind::TooLong:
      return "channel name too long (" + std::to_string(length) + " > " + std::to_string(kMaxChannelNameLen) + ")";
    case Kind::InvalidChar: {
      std::string out = "invalid character '";
      append_utf8(out, character);
      return out + "' in channel name";
    }
    case Kind::InvalidFormat: return "invalid channel name format: " + text;
    case Kind::AlreadyExists: return "channel '" + text + "' already exists";
  }
  return {};
}

std::string ChannelNameError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::TooLong: return "TooLong(" + std::to_string(length) + ")";
    case Kind::InvalidChar: return "InvalidChar(" + debug_char(character) + ")";
    case Kind::InvalidFormat: return "InvalidFormat(" + debug_str(text) + ")";
    case Kind::AlreadyExists: return "AlreadyExists(" + debug_str(text) + ")";
  }
  return {};
}

Result<ChannelName, ChannelNameError> ChannelName::make(std::string_view text) {
  using K = ChannelNameError::Kind;
  if (text.empty()) return Err(ChannelNameError{K::Empty});
  if (text.size() > kMaxChannelNameLen) {
    ChannelNameError e{K::TooLong};
    e.length = text.size();
    return Err(e);
  }
  if (text.front() == '/' || text.back() == '/') return Err(invalid_format("must not start or end with '/'"));
  if (text.find("//") != std::string_view::npos) return Err(invalid_format("must not contain '//'"));

  for (size_t i = 0; i < text.size();) {
    const char32_t c = decode_utf8_lossy(text, i);
    if (acceptable(c)) continue;
    if (c >= 'A' && c <= 'Z') {
      return Err(invalid_format("uppercase character " + debug_char(c) +
                                " not allowed \u2014 channel names are lowercase only"));
    }
    ChannelNameError e{K::InvalidChar};
    e.character = c;
    return Err(e);
  }

  // After the slash rules no segment is empty.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('/', start), text.size());
    const std::string_view seg = text.substr(start, end - start);
    if (seg == "." || seg == "..") return Err(invalid_format("segment " + debug_str(seg) + " is reserved"));
    start = end + 1;
  }
  return ChannelName(std::make_shared<const std::string>(text));
}

}  // namespace zor::channel
