// Fills a module object with the module's contents (classes, functions,
// exception types and constants in their registration order, the exit hooks,
// the panic exception). Shared by the module entry and the test suite's
// module, which adds its hooks to the same contents.
#pragma once

#include "errors.h"

namespace zor::py {

// Interpreter lock held. Starts the async bridge on first use.
PyResult<void> populate_module(PyObject* module);

// The exec step of a module definition: populate_module, then `extra` (if
// given) on the same module. 0, or -1 with the Python error set.
int exec_module_step(PyObject* module, PyResult<void> (*extra)(PyObject*)) noexcept;

}  // namespace zor::py
