// The test suite's hooks (see hooks.cpp).
#pragma once

#include "errors.h"

namespace zor::py {

// Adds the hook functions to `module`. Interpreter lock held.
PyResult<void> add_testing_hooks(PyObject* module);
// Adds core_send_recv, the reference of the Python mesh benchmark
// (mesh_bench_hook.cpp).
PyResult<void> add_mesh_bench_hook(PyObject* module);

}  // namespace zor::py
