// The stream methods of `ZorMesh` (defined in mesh_streams.cpp, listed in
// the class's method table in mesh.cpp) and the `ZorStream` handle class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zor::py {

PyObject* mesh_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_send_on_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_send_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace zor::py
