// The argument binder: matches a call's positional and keyword arguments
// against a method's parameter list, and converts each bound value.
//
// Binding failures raise TypeError before anything else runs. Conversion
// failures raise the conversion's own exception (TypeError for a wrong type,
// OverflowError for an integer out of range, or whatever Python raised while
// converting) with the note "while processing '<parameter>'" added. None and
// a missing argument both mean "absent".
#pragma once

#include "errors.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace zor::py {

struct Param {
  const char* name;
  bool required = false;
  // Given by keyword only; every parameter after the first such one is too.
  bool keyword_only = false;
};

struct Signature {
  const char* full_name;  // used in binding messages, e.g. "Zor.poll()"
  std::span<const Param> params;
};

// Bound values: borrowed references valid for the call, nullptr when the
// argument was not given.
template <size_t N>
using Bound = std::array<PyObject*, N>;

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
PyResult<void> bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         std::span<PyObject*> out);
// Tuple-and-dict form (tp_new).
PyResult<void> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// "while processing '<name>'".
std::string processing_note(const char* name);

// True for nullptr and None.
inline bool absent(PyObject* v) noexcept { return v == nullptr || v == Py_None; }

// "'int' object is not an instance of 'str'" ("'None' is not an instance of
// 'str'" for None), with the note.
PyErr not_instance(PyObject* v, const char* expected, const char* name);

// str (or a subclass) only; bytes and everything else are refused.
PyResult<std::optional<std::string>> opt_str(PyObject* v, const char* name);
PyResult<std::string> req_str(PyObject* v, const char* name);

// bool only (and NumPy's boolean scalar); integers are refused.
PyResult<std::optional<bool>> opt_bool(PyObject* v, const char* name);

// A Python int or any object with an integer index, in [min, max] of the
// 64-bit kind given.
PyResult<std::optional<uint64_t>> opt_u64_in(PyObject* v, const char* name, uint64_t max);
PyResult<std::optional<int64_t>> opt_i64_in(PyObject* v, const char* name, int64_t min, int64_t max);

template <class T>
PyResult<std::optional<T>> opt_int(PyObject* v, const char* name) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_unsigned_v<T>) {
    auto r = opt_u64_in(v, name, std::numeric_limits<T>::max());
    if (!r) return Err(std::move(r.error()));
    if (!*r) return std::optional<T>();
    return std::optional<T>(static_cast<T>(**r));
  } else {
    auto r = opt_i64_in(v, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r) return Err(std::move(r.error()));
    if (!*r) return std::optional<T>();
    return std::optional<T>(static_cast<T>(**r));
  }
}

// A required argument that was passed as None is refused like any other
// value of the wrong type; binding already refused a missing one.
template <class T>
PyResult<T> req_int(PyObject* v, const char* name) {
  if (v == Py_None) return Err(not_instance(v, "int", name));
  auto r = opt_int<T>(v, name);
  if (!r) return Err(std::move(r.error()));
  return **r;
}

// Any sequence of str except a str itself.
PyResult<std::vector<std::string>> str_sequence(PyObject* v, const char* name);

// A byte string: bytes, bytearray or a sequence of ints 0..255 (a str
// refused), copied out. The buffer is sized by what the object holds.
PyResult<std::vector<uint8_t>> byte_string(PyObject* v, const char* name);

// dict (or a subclass). Returns the borrowed object.
PyResult<PyObject*> dict_arg(PyObject* v, const char* name);

// Reads a str as UTF-8 (no note). Strings holding lone surrogates fail
// with the interpreter's UnicodeEncodeError.
PyResult<std::string> str_to_utf8(PyObject* s);

}  // namespace zor::py
