// Small checked calls into Python: every failure comes back as the PyErr of
// the exception Python raised. Interpreter lock held.
#pragma once

#include "errors.h"

namespace zor::py {

PyResult<Ref> import_module(const char* name);

PyResult<Ref> get_attr(PyObject* obj, const char* name);

// obj.name(*args)
template <class... A>
PyResult<Ref> call_method(PyObject* obj, const char* name, A*... args) {
  Ref n = Ref::steal(PyUnicode_InternFromString(name));
  if (!n) return Err(PyErr::fetch());
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  PyObject* r = PyObject_VectorcallMethod(n.get(), argv, 1 + sizeof...(A), nullptr);
  if (r == nullptr) return Err(PyErr::fetch());
  return Ref::steal(r);
}

// Python truth of a call's result; the call's error otherwise.
PyResult<bool> truth(PyResult<Ref> r);

}  // namespace zor::py
