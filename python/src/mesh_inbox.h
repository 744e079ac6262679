// `ZorMesh.open_stream_inbox` (listed in the class's method table in
// mesh.cpp) and the `StreamInbox` and `StreamData` classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zor::py {

PyObject* mesh_open_stream_inbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace zor::py
