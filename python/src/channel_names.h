// The module functions that name channels and streams by number:
// channel_hash and stream_id_from_label.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zor::py {

PyMethodDef& channel_hash_def();
PyMethodDef& stream_id_from_label_def();

}  // namespace zor::py
