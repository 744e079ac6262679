// The module entry: PyInit__zor hands the interpreter a multi-phase module
// definition whose exec step fills the module (registration.h).
#include "object.h"
#include "registration.h"

namespace zor::py {

namespace {

int exec_module(PyObject* module) noexcept { return exec_module_step(module, nullptr); }

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_zor",
    "Zor Python module.",
    0,        // no per-module state
    nullptr,  // functions are added by the exec step
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace zor::py

PyMODINIT_FUNC PyInit__zor(void) { return PyModuleDef_Init(&zor::py::g_module); }
