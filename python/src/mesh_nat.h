// The NAT, traversal and route methods of `ZorMesh` (defined in mesh_nat.cpp,
// listed in the class's method table in mesh.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zor::py {

PyObject* mesh_nat_type(PyObject* self, PyObject*);
PyObject* mesh_peer_nat_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_probe_reflex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_reclassify_nat(PyObject* self, PyObject*);
PyObject* mesh_set_reflex_override(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_clear_reflex_override(PyObject* self, PyObject*);
PyObject* mesh_traversal_stats(PyObject* self, PyObject*);
PyObject* mesh_connect_direct(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_connect_direct_auto(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_add_route(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace zor::py
