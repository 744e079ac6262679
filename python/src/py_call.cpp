#include "py_call.h"

namespace zor::py {

PyResult<Ref> import_module(const char* name) {
  PyObject* m = PyImport_ImportModule(name);
  if (m == nullptr) return Err(PyErr::fetch());
  return Ref::steal(m);
}

PyResult<Ref> get_attr(PyObject* obj, const char* name) {
  PyObject* a = PyObject_GetAttrString(obj, name);
  if (a == nullptr) return Err(PyErr::fetch());
  return Ref::steal(a);
}

PyResult<bool> truth(PyResult<Ref> r) {
  if (!r) return Err(std::move(r.error()));
  const int t = PyObject_IsTrue(r->get());
  if (t < 0) return Err(PyErr::fetch());
  return t == 1;
}

}  // namespace zor::py
