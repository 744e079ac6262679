// Native values to new Python objects. Each returns the new reference, or
// the interpreter's error (only for lack of memory). Interpreter lock held.
#pragma once

#include "errors.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zor::py {

// A new reference from a C API call; nullptr means the interpreter's error.
inline PyResult<Ref> owned(PyObject* o) {
  if (o == nullptr) return Err(PyErr::fetch());
  return Ref::steal(o);
}

inline PyResult<Ref> to_py_u64(uint64_t v) { return owned(PyLong_FromUnsignedLongLong(v)); }
inline PyResult<Ref> to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline PyResult<Ref> to_py_str(std::string_view s) { return owned(new_str(s)); }
inline PyResult<Ref> to_py_opt_str(const std::optional<std::string>& s) {
  if (!s) return Ref::borrow(Py_None);
  return to_py_str(*s);
}
inline PyResult<Ref> none() { return Ref::borrow(Py_None); }

}  // namespace zor::py
