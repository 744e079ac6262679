#include "vaultmere/blob/adapter.h"

#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

rt::Task<std::optional<Result<Bytes, BlobError>>> VectorPieceStream::next() {
  if (pos_ >= items_.size()) co_return std::nullopt;
  co_return std::move(items_[pos_++]);
}

BlobStat stat_from_ref(const BlobRef& ref) {
  BlobStat s;
  s.size = ref.content_size();
  if (auto m = ref.manifest()) s.encoding = m->encoding;
  if (auto t = ref.tree()) s.encoding = t->encoding;
  return s;
}

rt::Task<Result<PieceStreamPtr, BlobError>> BlobAdapter::fetch_stream(BlobRef ref) {
  auto data = co_await fetch(std::move(ref));
  if (!data) co_return Err(std::move(data).error());
  std::vector<Result<Bytes, BlobError>> items;
  items.emplace_back(std::move(*data));
  co_return PieceStreamPtr(std::make_unique<VectorPieceStream>(std::move(items)));
}

rt::Task<Result<void, BlobError>> BlobAdapter::store_stream(BlobRef ref, PieceStreamPtr stream,
                                                            std::optional<uint64_t> expected_len) {
  std::vector<uint8_t> buf;
  if (expected_len && *expected_len >= 1 && *expected_len <= kStoreStreamReserveCap)
    buf.reserve(static_cast<size_t>(*expected_len));
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) co_return Err(std::move(*item).error());
    const Bytes& piece = **item;
    const uint64_t have = buf.size();
    const uint64_t total = have + piece.size() < have ? UINT64_MAX : have + piece.size();
    if (total > kMaxBlobSizeBytes)
      co_return Err(BlobError::backend(
          cat("store_stream: accumulated ", have, " bytes exceeds ", kMaxBlobSizeBytes, " cap")));
    buf.insert(buf.end(), piece.begin(), piece.end());
  }
  auto data = Bytes::from_vector(std::move(buf));
  co_return co_await store(std::move(ref), std::move(data));
}

rt::Task<Result<void, BlobError>> BlobAdapter::remove(BlobRef) { co_return Result<void, BlobError>{}; }
rt::Task<Result<void, BlobError>> BlobAdapter::prefetch(BlobRef) { co_return Result<void, BlobError>{}; }
rt::Task<Result<BlobStat, BlobError>> BlobAdapter::stat(BlobRef ref) { co_return stat_from_ref(ref); }
rt::Task<Result<std::vector<std::string>, BlobError>> BlobAdapter::list() {
  co_return std::vector<std::string>{};
}

}  // namespace zor::vaultmere
