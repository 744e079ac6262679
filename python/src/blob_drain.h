// The exit hook's view of the process-wide blob adapter registry. The blob
// classes install the drain when they are built; until then there is
// nothing to drain and every count is zero.
#pragma once

#include <cstddef>

namespace zor::py {

struct BlobDrainCounts {
  size_t total = 0;    // ids in the snapshot of registered adapters
  size_t drained = 0;  // ids whose registration this drain removed
  size_t missing = 0;  // ids that were already gone
};

// Snapshots the registered adapter ids and unregisters each one. Never
// throws; a second run finds nothing to drain.
using BlobDrainFn = BlobDrainCounts (*)() noexcept;

void set_blob_adapter_drain(BlobDrainFn fn) noexcept;
BlobDrainCounts drain_blob_adapters_now() noexcept;

}  // namespace zor::py
