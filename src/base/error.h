// Errors are values. Every fallible operation returns Result<T, E>; each area
// defines its own error type with a display() that produces the system's exact
// text. Nothing throws across a layer.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace zor {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
constexpr std::unexpected<std::decay_t<E>> Err(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace detail {
template <class T, class E>
T take_value(std::expected<T, E>&& r) {
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}
}  // namespace detail

// ZOR_TRY(expr): evaluates a Result; on error returns it from the enclosing
// function (the error converts to that function's error type), otherwise
// yields the value. ZOR_CO_TRY is the same inside a coroutine.
//   uint64_t id = ZOR_TRY(reader.read_u64());
#define ZOR_TRY(...)                                                           \
  ({                                                                           \
    auto&& zor_try_result_ = (__VA_ARGS__);                                    \
    if (!zor_try_result_) return ::zor::Err(std::move(zor_try_result_).error()); \
    ::zor::detail::take_value(std::move(zor_try_result_));                     \
  })
#define ZOR_CO_TRY(...)                                                           \
  ({                                                                              \
    auto&& zor_try_result_ = (__VA_ARGS__);                                       \
    if (!zor_try_result_) co_return ::zor::Err(std::move(zor_try_result_).error()); \
    ::zor::detail::take_value(std::move(zor_try_result_));                        \
  })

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
