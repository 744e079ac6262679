// The stream methods of `ZorMesh` (defined in mesh_streams.cpp, listed in
// the class's method table in mesh.cpp), the `ZorStream` handle class, and
// the pieces the awaitable stream classes share with them: the open
// arguments, the payload argument, the sends and the one mapping from a
// stream send failure to its Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "errors.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "mesh/streams/stream_types.h"
#include "rt/task.h"

namespace zor::mesh {
class MeshNode;
}

namespace zor::py {

PyObject* mesh_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_send_on_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_send_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mesh_send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// BackpressureError, NotConnectedError, SessionSupersededError, ValueError
// (event too large) or RuntimeError (transport), with the failure's text.
PyErr stream_error_to_pyerr(const mesh::streams::StreamError& e);

// "fire_and_forget" (or absent) / "reliable"; anything else is ValueError
// "unknown reliability mode {}; expected \"fire_and_forget\" or \"reliable\"".
PyResult<bool> parse_reliability(const std::optional<std::string>& text);

// open_stream's five arguments (peer_node_id, stream_id, reliability,
// window_bytes, fairness_weight), converted but not yet checked.
struct OpenStreamArgs {
  uint64_t peer = 0;
  uint64_t stream = 0;
  std::optional<std::string> reliability;
  uint32_t window = 65536;
  uint8_t weight = 1;
};
PyResult<OpenStreamArgs> convert_open_stream_args(const std::array<PyObject*, 5>& a);
// The reliability text, then the node's open (weight 0 counts as 1).
// RuntimeError "open_stream: {node's error}".
PyResult<mesh::streams::StreamHandle> open_stream_on(const mesh::MeshNode& node, const OpenStreamArgs& a);

// Closes whatever stream is registered under the id in the peer's current
// session; an unknown peer or stream is no error.
void close_stream_by_id(const mesh::MeshNode& node, uint64_t peer, uint64_t stream);

// The payloads of a send: any sequence but a text, each item bytes,
// bytearray or a sequence of ints 0..255. Copied before anything is sent.
PyResult<std::vector<Bytes>> events_arg(PyObject* v);

// One send attempt (no retries) or the node's retry loop.
rt::Task<Result<void, mesh::streams::StreamError>> run_send(std::shared_ptr<mesh::MeshNode> node,
                                                            mesh::streams::StreamHandle handle,
                                                            std::vector<Bytes> events,
                                                            std::optional<uint64_t> retries);

}  // namespace zor::py
