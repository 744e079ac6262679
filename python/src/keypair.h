// The keypair class family: ZorKeypair and generate_zor_keypair().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zor::py {

// The module function generate_zor_keypair (no arguments).
PyMethodDef& generate_zor_keypair_def();

}  // namespace zor::py
