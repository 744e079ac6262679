// The test suite's hooks (see hooks.cpp).
#pragma once

#include "errors.h"

namespace zor::py {

// Adds the hook functions to `module`. Interpreter lock held.
PyResult<void> add_testing_hooks(PyObject* module);

}  // namespace zor::py
