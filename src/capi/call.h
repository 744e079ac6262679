// The one shape of an export that takes a handle:
//
//   return call<BusFamily>(handle, {required pointers...}, [&](BusHandle& h) {
//     ... the work, returning the family's result type ...
//   });
//
// In order: the handle's address check and the null check of every
// required pointer (the family's null result), an optional early step that
// needs no handle state, the lease (the family's closed result), the body.
// Anything the body throws becomes the family's internal result: nothing
// unwinds into the host.
//
// A family is a small struct naming its handle type, result type, its
// three result values and how a handle is validated and leased; the tables
// of codes live next to each family.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "capi/handle.h"

namespace zor::capi {

// The event-bus code family. Codes -4 and -10 are not used.
enum class BusCode : int32_t {
  Ok = 0,
  Null = -1,            // null or misaligned handle, or a required pointer is null
  Utf8 = -2,            // a text argument is not UTF-8
  Invalid = -3,         // a negative length, or JSON of the wrong shape
  Refused = -5,         // the bus refused the event
  PollFailed = -6,      // the bus failed to answer a poll
  BufferTooSmall = -7,  // the caller's buffer cannot hold the result
  Closed = -8,          // zor_shutdown has begun or finished on the handle
  TooLarge = -9,        // a count or size does not fit
  CursorNul = -11,      // the next cursor holds a NUL byte
  EventsLost = -12,     // a flush found events the adapter lost
  Internal = -99,       // an internal step failed
};

// The transport code family. -212 is not used.
enum class TransportCode : int32_t {
  Ok = 0,
  BlobNotFound = -200,
  HashMismatch = -201,
  NotDiscovered = -202,
  Cancelled = -203,
  Null = -204,
  Closed = -205,
  EngineNotInstalled = -206,
  BlobError = -207,
  Internal = -208,
  InvalidArgument = -209,
  BadManifest = -210,
  UnsafePath = -211,
  FileSystem = -213,
};

constexpr int32_t code(BusCode c) noexcept { return static_cast<int32_t>(c); }
constexpr int32_t code(TransportCode c) noexcept { return static_cast<int32_t>(c); }

// A count reported through a signed 32-bit result: above 2147483647 it is
// BusCode::TooLarge.
constexpr int32_t count_or_too_large(uint64_t n) noexcept {
  return n > static_cast<uint64_t>(INT32_MAX) ? code(BusCode::TooLarge) : static_cast<int32_t>(n);
}

// An early step with no work: the default of call()'s `pre` argument.
struct NoEarlyStep {
  template <class R>
  std::optional<R> operator()() const noexcept {
    return std::nullopt;
  }
};

template <class Family, class Body, class Early = NoEarlyStep>
typename Family::Ret call(typename Family::Handle* handle, std::initializer_list<const void*> required, Body&& body,
                          Early&& early = {}) noexcept {
  using Ret = typename Family::Ret;
  if (!Family::address_ok(handle)) return Family::kNull;
  for (const void* p : required)
    if (p == nullptr) return Family::kNull;
  try {
    if (std::optional<Ret> r = early.template operator()<Ret>()) return *r;
    Lease held = Family::enter(*handle);
    if (!held) return Family::kClosed;
    return body(*handle);
  } catch (...) {
    return Family::kInternal;
  }
}

// Builds an early step from a lambda returning std::optional<Ret>.
template <class F>
struct EarlyStep {
  F f;
  template <class R>
  std::optional<R> operator()() {
    return f();
  }
};
template <class F>
EarlyStep(F) -> EarlyStep<F>;

}  // namespace zor::capi

namespace zor::capi {

// The predicate code family: exports that take no handle and keep nothing
// between calls.
enum class PredicateCode : int32_t {
  Ok = 0,
  Null = -1,       // a pointer argument, input or output, is null
  Utf8 = -2,       // an input string is not UTF-8
  Parse = -3,      // an input cannot be read or converted, or a tag does not parse
  Internal = -99,  // an internal step failed (also write_string_out's NUL code)
};
constexpr int32_t code(PredicateCode c) noexcept { return static_cast<int32_t>(c); }

// The shape of an export without a handle: the null check of every pointer
// argument, then the body; anything the body throws becomes the family's
// internal result.
template <class Code, class Body>
int32_t call_unbound(std::initializer_list<const void*> required, Body&& body) noexcept {
  for (const void* p : required)
    if (p == nullptr) return code(Code::Null);
  try {
    return body();
  } catch (...) {
    return code(Code::Internal);
  }
}

}  // namespace zor::capi
