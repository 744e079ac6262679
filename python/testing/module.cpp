// `_zor_testing`: the test suite's module. It is built from the same sources
// as `_zor` and holds the same contents (its own copy: its own classes,
// exception types, async bridge and runtimes), plus the hooks of hooks.cpp.
// A test that needs a hook uses this module's classes throughout, since the
// hooks only see the objects and runtimes of their own copy. Built only with
// the tests; it never ships.
#include "hooks.h"
#include "object.h"
#include "registration.h"

namespace zor::py {

namespace {

int exec_module(PyObject* module) noexcept { return exec_module_step(module, &add_testing_hooks); }

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_zor_testing", "The Zor module with the test suite's hooks.", 0, nullptr, g_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace zor::py

PyMODINIT_FUNC PyInit__zor_testing(void) { return PyModuleDef_Init(&zor::py::g_module); }
