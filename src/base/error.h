// Errors are values. Every fallible operation returns Result<T, E>; each area
// defines its own error type with a display() that produces the system's exact
// text. Nothing throws across a layer.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zor {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> Err(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// An operating-system I/O failure, or a format failure found while reading a
// file ("invalid data"). display() is the text hosts see.
struct IoError {
  enum class Kind { NotFound, AlreadyExists, PermissionDenied, InvalidData, InvalidInput, TimedOut, Other };
  Kind kind = Kind::Other;
  int os_code = 0;        // errno, 0 when not from the OS
  std::string message;    // without the "(os error N)" suffix

  static IoError from_errno(int err);
  static IoError invalid_data(std::string msg) { return {Kind::InvalidData, 0, std::move(msg)}; }
  static IoError other(std::string msg) { return {Kind::Other, 0, std::move(msg)}; }

  // "No such file or directory (os error 2)" for OS errors, the message otherwise.
  std::string display() const;
};

}  // namespace zor
