// The awaitable mesh classes: `AsyncZorMesh` (mesh_async.cpp) and
// `AsyncZorStream` (mesh_async_stream.cpp), and what they share.
//
// Every awaitable method follows one frame: arguments are converted and
// checked at call time, under the interpreter lock and a shared borrow of
// the object; the operation then takes its own node reference and converted
// values (never the Python object) and runs on the async bridge's runtime
// without the interpreter lock; its outcome becomes the Python value or
// exception when the bridge delivers it. Cancelling the awaitable drops the
// operation at its next suspension point.
#pragma once

#include "errors.h"

#include <memory>
#include <string>

#include "async_bridge.h"
#include "mesh/streams/stream_types.h"

namespace zor::mesh {
class MeshNode;
}

namespace zor::py {

// A new AsyncZorStream over `node` and the handle its open returned.
PyResult<Ref> new_async_stream(std::shared_ptr<mesh::MeshNode> node, mesh::streams::StreamHandle handle);

// Outcomes an operation hands the bridge: None, or RuntimeError with `text`.
PyOutcome resolve_none();
PyOutcome fail_runtime(std::string text);

// "0x1a": lowercase hexadecimal with the 0x prefix (ids in text forms).
std::string hex_id(uint64_t v);

}  // namespace zor::py
