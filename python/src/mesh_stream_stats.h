// `ZorStreamStats`, the snapshot of one stream's counters, and the
// `stream_stats` method of `ZorMesh` (listed in its method table in
// mesh.cpp); `AsyncZorMesh.stream_stats` uses the same snapshot.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "errors.h"

#include <optional>

#include "mesh/streams/stream_types.h"

namespace zor::py {

PyObject* mesh_stream_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A new ZorStreamStats, or None for no snapshot. Interpreter lock held.
PyResult<Ref> stream_stats_object(const std::optional<mesh::streams::StreamStats>& stats);

}  // namespace zor::py
