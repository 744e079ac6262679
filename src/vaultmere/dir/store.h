// store_dir: stores a local directory tree through a mesh blob store and
// returns the reference of its manifest blob.
//
// One blocking job walks the tree (links are listed, never followed); every
// entry then gets its own task, at most 16 unfinished, file tasks sharing
// 16 slots and 8 MiB of byte claims (one claim is at most 4 MiB). Files up
// to 4 MiB are read whole and stored as Small blobs; larger ones are read,
// hashed and stored 4 MiB at a time with an incremental whole-file hash,
// giving the same Manifest reference as a whole read would, with one chunk
// in memory per file. After the first failure no new entry starts, running
// ones finish, no manifest is written.
#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "rt/task.h"
#include "vaultmere/blob/mesh_store.h"
#include "vaultmere/dir/manifest.h"

namespace zor::vaultmere {

inline constexpr size_t kDirStoreParallelism = 16;
inline constexpr size_t kDirStoreByteBudget = 8388608;
inline constexpr size_t kDirStoreMaxClaim = 4194304;
inline constexpr size_t kDirStoreInlineReadMax = 262144;

rt::Task<Result<BlobRef, DirTransferError>> store_dir(std::shared_ptr<MeshBlobAdapter> adapter,
                                                      std::filesystem::path root);

// Content addressing of a whole payload: one piece up to 4 MiB gives
// Small; longer content gives Manifest of 4 MiB pieces, after the Manifest
// checks. The uri is "mesh://" + the whole content's hash.
Result<BlobRef, BlobError> payload_blob_ref(std::span<const uint8_t> content);
// The same from pieces already hashed (the chunk-by-chunk path).
Result<BlobRef, BlobError> manifest_blob_ref(std::string uri, std::vector<ManifestChunk> chunks);

}  // namespace zor::vaultmere
