#include "vaultmere/blob/erasure.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

#include "crypto/blake3.h"
#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

namespace {

uint8_t gf_pow(uint8_t base, unsigned exp) {
  uint8_t r = 1;
  for (unsigned i = 0; i < exp; ++i) r = gf_mul(r, base);
  return r;
}

// (k + m) × k Vandermonde times the inverse of its top square.
Result<std::vector<uint8_t>, std::string> build_matrix(unsigned k, unsigned m) {
  const unsigned rows = k + m;
  std::vector<uint8_t> v(rows * k);
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < k; ++c) v[r * k + c] = gf_pow(static_cast<uint8_t>(r), c);
  std::vector<uint8_t> top(v.begin(), v.begin() + k * k);
  std::vector<uint8_t> inv(k * k);
  if (gf_invert_matrix(top.data(), inv.data(), static_cast<int>(k)) != 0)
    return Err(std::string("top square of the Vandermonde matrix is singular"));
  std::vector<uint8_t> out(rows * k);
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < k; ++c) {
      uint8_t acc = 0;
      for (unsigned i = 0; i < k; ++i) acc ^= gf_mul(v[r * k + i], inv[i * k + c]);
      out[r * k + c] = acc;
    }
  return out;
}

}  // namespace

Result<void, BlobError> validate_rs_params(uint8_t k, uint8_t m) {
  if (k == 0) return Err(BlobError::backend("RS params: k must be >= 1; zero-data stripe is invalid"));
  if (m == 0) return Err(BlobError::backend("RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"));
  const unsigned total = unsigned{k} + m;
  if (total > kMaxStripeShards)
    return Err(BlobError::backend(
        cat("RS params: k + m = ", total, " exceeds the wire-format maximum ", kMaxStripeShards)));
  return {};
}

RsCodec::RsCodec(uint8_t k, uint8_t m, std::vector<uint8_t> matrix) : k_(k), m_(m), matrix_(std::move(matrix)) {
  parity_tables_.resize(size_t{32} * k * m);
  ec_init_tables(k, m, matrix_.data() + size_t{k} * k, parity_tables_.data());
}

Result<std::shared_ptr<const RsCodec>, BlobError> RsCodec::create(uint8_t k, uint8_t m) {
  ZOR_TRY(validate_rs_params(k, m));
  auto matrix = build_matrix(k, m);
  if (!matrix)
    return Err(BlobError::backend(cat("RS encoder construction failed for (k=", unsigned{k}, ", m=", unsigned{m},
                                      "): ", matrix.error())));
  return std::make_shared<const RsCodec>(k, m, std::move(*matrix));
}

Result<void, BlobError> RsCodec::encode_into(std::span<const std::span<const uint8_t>> data,
                                             std::span<uint8_t* const> parity) const {
  if (data.size() != k_)
    return Err(BlobError::backend(cat("RS encode: expected ", unsigned{k_}, " data shards, got ", data.size())));
  if (data.empty() || data[0].empty()) return Err(BlobError::backend("RS encode: data shards must be non-empty"));
  const size_t len = data[0].size();
  for (const auto& d : data)
    if (d.size() != len)
      return Err(BlobError::backend(
          "RS encode: all data shards must be the same length (caller is responsible for zero-padding short chunks)"));
  if (len > static_cast<size_t>(INT32_MAX)) return Err(BlobError::backend("RS encode_sep failed: shard too long"));
  if (parity.size() != m_) return Err(BlobError::backend(cat("RS encode_sep failed: expected ", unsigned{m_}, " parity buffers")));
  unsigned char* src[kMaxStripeShards];
  for (size_t i = 0; i < k_; ++i) src[i] = const_cast<unsigned char*>(data[i].data());  // ISA-L only reads sources
  ec_encode_data(static_cast<int>(len), k_, m_, const_cast<unsigned char*>(parity_tables_.data()), src,
                 const_cast<unsigned char**>(parity.data()));
  return {};
}

Result<std::vector<std::vector<uint8_t>>, BlobError> RsCodec::encode(
    std::span<const std::span<const uint8_t>> data) const {
  const size_t len = data.empty() ? 0 : data[0].size();
  std::vector<std::vector<uint8_t>> parity(data.size() == k_ ? m_ : 0);
  std::vector<uint8_t*> dst;
  for (auto& p : parity) {
    p.resize(len);
    dst.push_back(p.data());
  }
  ZOR_TRY(encode_into(data, dst));
  return parity;
}

Result<void, BlobError> RsCodec::reconstruct_data(std::vector<std::optional<std::vector<uint8_t>>>& slots) const {
  const size_t n = size_t{k_} + m_;
  if (slots.size() != n)
    return Err(BlobError::backend(cat("RS reconstruct_data: expected ", n, " shard slots (k=", unsigned{k_},
                                      " + m=", unsigned{m_}, "), got ", slots.size())));
  std::vector<unsigned> present, missing;
  size_t len = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (slots[i]) {
      if (slots[i]->empty()) return Err(BlobError::backend("RS reconstruct_data failed: empty shard"));
      if (len == 0) len = slots[i]->size();
      if (slots[i]->size() != len) return Err(BlobError::backend("RS reconstruct_data failed: shards differ in length"));
      if (present.size() < k_) present.push_back(i);
    } else if (i < k_) {
      missing.push_back(i);
    }
  }
  if (present.size() < k_) return Err(BlobError::backend("RS reconstruct_data failed: too few shards present"));
  if (missing.empty()) return {};
  if (len > static_cast<size_t>(INT32_MAX)) return Err(BlobError::backend("RS reconstruct_data failed: shard too long"));
  // Rows of the chosen survivors, inverted: row d of the inverse rebuilds
  // data shard d from them.
  std::vector<uint8_t> sub(size_t{k_} * k_), inv(size_t{k_} * k_);
  for (unsigned r = 0; r < k_; ++r)
    std::memcpy(&sub[r * k_], &matrix_[present[r] * k_], k_);
  if (gf_invert_matrix(sub.data(), inv.data(), k_) != 0)
    return Err(BlobError::backend("RS reconstruct_data failed: survivor matrix is singular"));
  std::vector<uint8_t> rows(missing.size() * k_);
  for (size_t j = 0; j < missing.size(); ++j) std::memcpy(&rows[j * k_], &inv[missing[j] * k_], k_);
  std::vector<uint8_t> tables(size_t{32} * k_ * missing.size());
  ec_init_tables(k_, static_cast<int>(missing.size()), rows.data(), tables.data());
  std::vector<unsigned char*> src(k_), dst(missing.size());
  for (unsigned r = 0; r < k_; ++r) src[r] = slots[present[r]]->data();
  for (size_t j = 0; j < missing.size(); ++j) {
    slots[missing[j]].emplace(len);
    dst[j] = slots[missing[j]]->data();
  }
  ec_encode_data(static_cast<int>(len), k_, static_cast<int>(missing.size()), tables.data(), src.data(), dst.data());
  return {};
}

Result<RsStriper, BlobError> RsStriper::create(Encoding encoding) {
  auto codec = ZOR_TRY(RsCodec::create(encoding.k, encoding.m));
  return RsStriper(std::move(codec));
}

Result<std::optional<ClosedStripe>, BlobError> RsStriper::push_chunk(Bytes content, const ChunkRef& chunk) {
  if (chunk.role.is_parity())
    return Err(BlobError::backend(
        "RsStriper::push_chunk received a non-data chunk; striper only accepts Data role chunks (parity is computed "
        "internally)"));
  const unsigned k = codec_->k(), m = codec_->m();
  pending_.emplace_back(std::move(content), chunk);
  if (pending_.size() < k) return std::optional<ClosedStripe>{};
  if (pending_.size() > k)
    return Err(BlobError::backend(
        cat("RS striper: stripe close expected exactly ", k, " data shards, got ", pending_.size())));
  auto stripe = std::exchange(pending_, {});
  size_t len = 1;
  for (const auto& [c, ref] : stripe) len = std::max(len, c.size());
  std::vector<std::vector<uint8_t>> padded;  // copies of the short ones only
  padded.reserve(k);
  std::vector<std::span<const uint8_t>> shards;
  shards.reserve(k);
  for (const auto& [c, ref] : stripe) {
    if (c.size() == len) {
      shards.push_back(c.span());
    } else {
      auto& p = padded.emplace_back(len, 0);
      std::memcpy(p.data(), c.data(), c.size());
      shards.push_back(p);
    }
  }
  ClosedStripe out;
  out.parity = ZOR_TRY(codec_->encode(shards));
  out.block.encoding = Encoding::reed_solomon(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
  out.block.chunks.reserve(k + m);
  for (const auto& [c, ref] : stripe) out.block.chunks.push_back(ref);
  for (unsigned i = 0; i < m; ++i)
    out.block.chunks.push_back(
        ChunkRef{crypto::blake3_hash(out.parity[i]), static_cast<uint32_t>(len), ChunkRole::parity(static_cast<uint8_t>(i))});
  ZOR_TRY(out.block.validate());
  return std::optional<ClosedStripe>(std::move(out));
}

std::optional<ClosedStripe> RsStriper::finish() && {
  if (pending_.empty()) return std::nullopt;
  ClosedStripe out;
  out.block.encoding = Encoding::replicated();
  for (auto& [c, ref] : pending_) out.block.chunks.push_back(ref);
  pending_.clear();
  return out;
}

}  // namespace zor::vaultmere
