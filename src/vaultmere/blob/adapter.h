// BlobAdapter: the asynchronous storage interface behind the adapter
// registry; publish and resolve reach content only through it. The
// filesystem, C-host and Python adapters implement it; the mesh blob store
// has its own operations and is not one.
//
// Adapters are shared (registry and every operation in flight hold a
// reference) and safe for concurrent use. Callers hold the adapter by
// shared_ptr while an operation runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rt/task.h"
#include "vaultmere/blob/blob_ref.h"

namespace zor::vaultmere {

// A stream of content pieces: each next() yields a piece, an error, or
// nullopt at the end.
class PieceStream {
 public:
  virtual ~PieceStream() = default;
  virtual rt::Task<std::optional<Result<Bytes, BlobError>>> next() = 0;
  // Items still to come, when known.
  virtual size_t size_hint() const { return 0; }
};
using PieceStreamPtr = std::unique_ptr<PieceStream>;

// A stream over items already in hand (the default fetch_stream's one
// piece; tests and callers that have their pieces).
class VectorPieceStream final : public PieceStream {
 public:
  explicit VectorPieceStream(std::vector<Result<Bytes, BlobError>> items) : items_(std::move(items)) {}
  rt::Task<std::optional<Result<Bytes, BlobError>>> next() override;
  size_t size_hint() const override { return items_.size() - pos_; }

 private:
  std::vector<Result<Bytes, BlobError>> items_;
  size_t pos_ = 0;
};

struct BlobStat {
  std::optional<uint64_t> modified_at_ms;  // milliseconds since 1970
  uint64_t size = 0;
  uint32_t reserved_a = 0;  // left at zero by every adapter
  uint8_t reserved_b = 0;   // left at zero by every adapter
  std::optional<Encoding> encoding;
  friend bool operator==(const BlobStat&, const BlobStat&) = default;
};

// The streamed store stops a stream whose total would pass this.
inline constexpr uint64_t kStoreStreamReserveCap = 16777216;  // announced lengths reserved up front

class BlobAdapter : public std::enable_shared_from_this<BlobAdapter> {
 public:
  virtual ~BlobAdapter() = default;

  virtual const std::string& adapter_id() const = 0;
  // Empty: every uri; otherwise the uri's scheme must be listed.
  virtual std::vector<std::string> supported_schemes() const = 0;
  virtual rt::Task<Result<void, BlobError>> store(BlobRef ref, Bytes data) = 0;
  virtual rt::Task<Result<Bytes, BlobError>> fetch(BlobRef ref) = 0;
  virtual rt::Task<Result<Bytes, BlobError>> fetch_range(BlobRef ref, uint64_t start, uint64_t end) = 0;
  virtual rt::Task<Result<bool, BlobError>> exists(BlobRef ref) = 0;

  // Default: fetch, then one piece.
  virtual rt::Task<Result<PieceStreamPtr, BlobError>> fetch_stream(BlobRef ref);
  // Default: accumulate (refusing a total above kMaxBlobSizeBytes before
  // copying the piece that would pass it), then store.
  virtual rt::Task<Result<void, BlobError>> store_stream(BlobRef ref, PieceStreamPtr stream,
                                                         std::optional<uint64_t> expected_len);
  // Default: success without effect.
  virtual rt::Task<Result<void, BlobError>> remove(BlobRef ref);
  virtual rt::Task<Result<void, BlobError>> prefetch(BlobRef ref);
  // Default: from the reference.
  virtual rt::Task<Result<BlobStat, BlobError>> stat(BlobRef ref);
  virtual rt::Task<Result<std::vector<std::string>, BlobError>> list();
  virtual bool is_remote() const { return false; }
};

// The BlobStat a reference alone gives.
BlobStat stat_from_ref(const BlobRef& ref);

}  // namespace zor::vaultmere
