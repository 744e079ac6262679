// The module's exception types and the error value every Python-facing
// operation fails with.
//
// Exception types are created once per process, on first use, from one
// table (name, base, documentation) and kept forever; a subclass creates its
// base first. `PyErr` is the value that crosses from native code to the
// interpreter: either a type with a message, made into an exception object
// only when it is raised, or an exception object already captured from
// Python (so a Python exception travels through native code unchanged).
#pragma once

#include "py_ref.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zor::py {

// Every exception type of the module, in the order the module registers
// them, then the panic exception (which is not listed in `__all__`).
enum class ExcId : uint8_t {
  BackpressureError,
  NotConnectedError,
  SessionSupersededError,
  ChannelError,
  ChannelAuthError,
  PinsError,
  IdentityError,
  TokenError,
  OrgError,
  OrgCredentialsError,
  OrgDiscoveryError,
  OrgAdmissionDeniedError,
  OrgUnclassifiedError,
  SubnetProvisionError,
  PaymentRefused,
  JournalOwnedElsewhere,
  LanvikError,
  ZorDbError,
  VopexError,
  RpcError,
  RpcNoRouteError,
  RpcTimeoutError,
  RpcServerError,
  RpcTransportError,
  RpcCodecError,
  RpcAppError,
  RpcCancelledError,
  RpcCapabilityDeniedError,
  BlobError,
  TransferError,
  DaemonError,
  MigrationError,
  GroupError,
  QuerdaError,
  TavrikSdkError,
  RegistryClientError,
  UnknownTemplate,
  DuplicateGroupName,
  SpawnRejected,
  SpawnNotSupported,
  FoldQueryClientError,
  UnknownFoldKind,
  DeckSdkError,
  Panic,
  Count,
};

inline constexpr size_t kModuleExceptionCount = static_cast<size_t>(ExcId::Panic);

// The short name ("ChannelError", "PanicException").
const char* exception_name(ExcId id) noexcept;

// The type object (borrowed; it lives for the rest of the process), created
// on first use. Interpreter lock held. On failure: nullptr with the panic
// exception set ("Failed to initialize new exception type.").
PyObject* exception_type(ExcId id) noexcept;

class PyErr {
 public:
  // A built-in exception type (PyExc_RuntimeError, ...) and its message.
  static PyErr builtin(PyObject* type, std::string message) {
    PyErr e;
    e.builtin_ = type;
    e.message_ = std::move(message);
    return e;
  }
  static PyErr runtime(std::string m) { return builtin(PyExc_RuntimeError, std::move(m)); }
  static PyErr value(std::string m) { return builtin(PyExc_ValueError, std::move(m)); }
  static PyErr type(std::string m) { return builtin(PyExc_TypeError, std::move(m)); }
  static PyErr overflow(std::string m) { return builtin(PyExc_OverflowError, std::move(m)); }
  // One of the module's own types; the exception gets one argument, the
  // message as a str.
  static PyErr of(ExcId id, std::string message) {
    PyErr e;
    e.module_type_ = id;
    e.message_ = std::move(message);
    return e;
  }
  static PyErr panic(std::string message) { return of(ExcId::Panic, std::move(message)); }

  // Takes the exception currently set in the interpreter (and clears it).
  // With none set, a SystemError stands in. Interpreter lock held.
  static PyErr fetch() noexcept;
  // Wraps an exception object (new reference taken). Interpreter lock held.
  static PyErr from_exception(PyObject* exc) noexcept;
  // Takes over a reference to an exception object; any thread.
  static PyErr from_shared(SharedRef exc) noexcept {
    PyErr e;
    e.captured_ = std::move(exc);
    return e;
  }

  // Adds a note to the exception's `__notes__` when it is raised.
  PyErr with_note(std::string note) && {
    notes_.push_back(std::move(note));
    return std::move(*this);
  }

  // Sets this error as the interpreter's current exception. Interpreter lock
  // held.
  void restore() && noexcept;
  // The exception object; a failure to make it is returned in its place
  // (the error is then the interpreter's). Interpreter lock held.
  Ref into_exception() && noexcept;

  // The message of an error made from a type and a message; the exception's
  // str() for a captured one (interpreter lock held then).
  std::string message() const;
  bool is_captured() const noexcept { return static_cast<bool>(captured_); }

 private:
  PyErr() = default;

  PyObject* builtin_ = nullptr;
  std::optional<ExcId> module_type_;
  std::string message_;
  SharedRef captured_;
  std::vector<std::string> notes_;
};

template <class T>
using PyResult = Result<T, PyErr>;

// A Python str from UTF-8 text; invalid sequences become U+FFFD rather than
// failing, since messages may quote outside input. New reference or nullptr
// with an exception set.
PyObject* new_str(std::string_view text) noexcept;

// The type name Python shows for `o` ("int", "NoneType").
std::string type_name_of(PyObject* o);

// Exception value -> "TypeName: message" (for texts that carry a Python
// failure into a native error). Interpreter lock held.
std::string describe_exception(PyObject* exc);

}  // namespace zor::py
