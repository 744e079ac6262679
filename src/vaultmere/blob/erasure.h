// Erasure coding: Reed-Solomon stripes of k data and m parity chunks.
//
// The code is fixed because stored parity must stay readable by any
// implementation: systematic, over GF(2^8) with polynomial 0x11D and
// generator 2; the encoding matrix is the (k + m) × k Vandermonde matrix
// (row r, column c holds r^c, 0^0 = 1) times the inverse of its top k × k
// square. ISA-L does the arithmetic; the matrix is built here, because the
// library's own matrices define a different code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "vaultmere/blob/tree.h"

namespace zor::vaultmere {

inline constexpr unsigned kMaxStripeShards = 255;

Result<void, BlobError> validate_rs_params(uint8_t k, uint8_t m);

// One coder per (k, m); immutable after construction, so readers share it
// across threads.
class RsCodec {
 public:
  static Result<std::shared_ptr<const RsCodec>, BlobError> create(uint8_t k, uint8_t m);

  uint8_t k() const { return k_; }
  uint8_t m() const { return m_; }
  // The full (k + m) × k encoding matrix, row-major.
  const std::vector<uint8_t>& matrix() const { return matrix_; }

  // m parity shards, each as long as the (equal-length) data shards.
  Result<std::vector<std::vector<uint8_t>>, BlobError> encode(std::span<const std::span<const uint8_t>> data) const;
  // The same into m caller-owned buffers of the shards' length (the
  // allocating form's fresh pages cost about as much as the coding itself).
  Result<void, BlobError> encode_into(std::span<const std::span<const uint8_t>> data, std::span<uint8_t* const> parity) const;
  // k + m slots in stripe order; fills every empty data slot (0..k-1).
  // Empty parity slots stay empty.
  Result<void, BlobError> reconstruct_data(std::vector<std::optional<std::vector<uint8_t>>>& slots) const;

  RsCodec(uint8_t k, uint8_t m, std::vector<uint8_t> matrix);

 private:
  uint8_t k_, m_;
  std::vector<uint8_t> matrix_;
  std::vector<uint8_t> parity_tables_;  // ISA-L expanded tables of the parity rows
};

// A stripe handed back by the striper: the block, and the parity contents
// in parity index order (empty for a Replicated leftover stripe).
struct ClosedStripe {
  StripeBlock block;
  std::vector<std::vector<uint8_t>> parity;
};

// Collects data chunks of one store and closes a ReedSolomon stripe at
// every k-th; the leftover (< k chunks) closes as a Replicated stripe.
class RsStriper {
 public:
  static Result<RsStriper, BlobError> create(Encoding encoding);
  // The chunk's content must already be stored under its hash.
  Result<std::optional<ClosedStripe>, BlobError> push_chunk(Bytes content, const ChunkRef& chunk);
  std::optional<ClosedStripe> finish() &&;

  const std::shared_ptr<const RsCodec>& codec() const { return codec_; }

 private:
  RsStriper(std::shared_ptr<const RsCodec> codec) : codec_(std::move(codec)) {}
  std::shared_ptr<const RsCodec> codec_;
  std::vector<std::pair<Bytes, ChunkRef>> pending_;
};

}  // namespace zor::vaultmere
