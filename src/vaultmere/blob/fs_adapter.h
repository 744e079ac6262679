// FileSystemAdapter: the BlobAdapter that keeps Small blobs as plain files
// under one root: root/hh/<64 hex digits>, hh the first hash byte. A blob
// file appears only through an atomic replace (temporary sibling, fsync,
// rename, directory fsync), so a reader sees no file or a complete one whose
// content matched its hash. A read of at most kFsInlineReadBytes from a
// regular file found below the root in one walk of its name runs on the
// calling task (from the page cache it takes less than a hand-off to the
// pool); every other file operation runs on the blocking pool, at most 64
// per adapter at once. Reads refuse paths that resolve outside the root.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/sync.h"
#include "vaultmere/blob/adapter.h"

namespace zor::vaultmere {

inline constexpr size_t kFsAdapterConcurrency = 64;
inline constexpr size_t kFsStreamPieceBytes = 262144;
inline constexpr size_t kFsInlineReadBytes = 1048576;

class FileSystemAdapter final : public BlobAdapter {
 public:
  static std::shared_ptr<FileSystemAdapter> create(std::string adapter_id, std::filesystem::path root);

  const std::string& adapter_id() const override { return id_; }
  std::vector<std::string> supported_schemes() const override { return {"file"}; }
  rt::Task<Result<void, BlobError>> store(BlobRef ref, Bytes data) override;
  rt::Task<Result<Bytes, BlobError>> fetch(BlobRef ref) override;
  rt::Task<Result<Bytes, BlobError>> fetch_range(BlobRef ref, uint64_t start, uint64_t end) override;
  rt::Task<Result<bool, BlobError>> exists(BlobRef ref) override;
  rt::Task<Result<PieceStreamPtr, BlobError>> fetch_stream(BlobRef ref) override;
  rt::Task<Result<void, BlobError>> remove(BlobRef ref) override;
  rt::Task<Result<BlobStat, BlobError>> stat(BlobRef ref) override;

  // root/hh/hex for a hash.
  std::filesystem::path blob_path(const Hash32& hash) const;

  struct Shared;  // what the blocking jobs share with the adapter

 private:
  FileSystemAdapter(std::string id, std::filesystem::path root);
  const std::string id_;
  std::shared_ptr<Shared> shared_;
};

// A uri as NotFound texts show it: at most 256 bytes (cut at a character
// boundary, then "…"), control characters as \xNN.
std::string display_uri(std::string_view uri);

}  // namespace zor::vaultmere
