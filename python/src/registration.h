// Fills a module object with the module's contents (classes, functions,
// exception types and constants in their registration order, the exit hooks,
// the panic exception). Shared by the module entry and the test suite's
// module, which adds its hooks to the same contents.
#pragma once

#include "errors.h"

namespace zor::py {

// Interpreter lock held. Starts the async bridge on first use.
PyResult<void> populate_module(PyObject* module);

}  // namespace zor::py
