// BlobRef: the small, self-describing handle by which a payload (or a
// directory manifest) points at content kept in a blob store.
//
// Wire form: magic B0 B1 B2 B3, a version byte (1 Small, 2 Manifest,
// 3 Tree), then the body. Small's body is fixed: 32 hash bytes, the size as
// u64 little-endian, then the uri's UTF-8 bytes to the end of the frame.
// Manifest and Tree bodies are compact records beginning with a body
// version byte 1. Bytes after a Manifest or Tree body are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "vaultmere/blob/error.h"

namespace zor::vaultmere {

inline constexpr uint8_t kBlobRefMagic[4] = {0xB0, 0xB1, 0xB2, 0xB3};
inline constexpr uint64_t kBlobChunkSizeBytes = 4194304;              // every non-last Manifest chunk
inline constexpr uint64_t kMaxBlobSizeBytes = 17179869184ull;         // Small size, Manifest total
inline constexpr uint64_t kMaxManifestChunks = 8192;
inline constexpr uint64_t kMaxManifestBodyBytes = 417824;
inline constexpr uint64_t kMaxTreeBodyBytes = 1024;
inline constexpr uint64_t kMaxTreeTotalSizeBytes = uint64_t{1} << 57;  // 128 PiB
inline constexpr uint8_t kMaxTreeDepth = 4;
inline constexpr uint64_t kTreeFanout = 128;

// How a blob's chunks are protected: verbatim (replication between nodes)
// or Reed-Solomon stripes of k data and m parity chunks.
struct Encoding {
  enum class Kind : uint8_t { Replicated, ReedSolomon };
  Kind kind = Kind::Replicated;
  uint8_t k = 0;
  uint8_t m = 0;

  static Encoding replicated() { return {}; }
  static Encoding reed_solomon(uint8_t k, uint8_t m) { return {Kind::ReedSolomon, k, m}; }
  bool is_rs() const { return kind == Kind::ReedSolomon; }
  // "Replicated" or "ReedSolomon { k: 10, m: 4 }".
  std::string debug() const;
  friend bool operator==(const Encoding&, const Encoding&) = default;
};

struct ManifestChunk {
  Hash32 hash{};
  uint32_t size = 0;
  friend bool operator==(const ManifestChunk&, const ManifestChunk&) = default;
};

// One chunk's share of a byte range: [start, end) inside chunk `index`.
struct ChunkRange {
  uint64_t index = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

struct SmallRef {
  std::string uri;
  Hash32 hash{};
  uint64_t size = 0;
  friend bool operator==(const SmallRef&, const SmallRef&) = default;
};
struct ManifestRef {
  std::string uri;
  Encoding encoding;
  std::vector<ManifestChunk> chunks;  // content order
  uint64_t total_size = 0;
  friend bool operator==(const ManifestRef&, const ManifestRef&) = default;
};
struct TreeRef {
  std::string uri;
  Encoding encoding;
  Hash32 root_hash{};
  uint64_t total_size = 0;
  uint8_t depth = 1;  // 1..=kMaxTreeDepth
  friend bool operator==(const TreeRef&, const TreeRef&) = default;
};

class BlobRef {
 public:
  using Variant = std::variant<SmallRef, ManifestRef, TreeRef>;

  BlobRef(SmallRef r) : v_(std::move(r)) {}
  BlobRef(ManifestRef r) : v_(std::move(r)) {}
  BlobRef(TreeRef r) : v_(std::move(r)) {}

  // The wire form's version byte: 1, 2 or 3.
  uint8_t version() const { return static_cast<uint8_t>(v_.index() + 1); }
  const Variant& variant() const { return v_; }
  const SmallRef* small() const { return std::get_if<SmallRef>(&v_); }
  const ManifestRef* manifest() const { return std::get_if<ManifestRef>(&v_); }
  const TreeRef* tree() const { return std::get_if<TreeRef>(&v_); }
  const std::string& uri() const;
  // Content length: Small size, Manifest or Tree total_size.
  uint64_t content_size() const;

  std::vector<uint8_t> encode() const;
  // nullopt: the bytes are not a reference (inline content).
  static Result<std::optional<BlobRef>, BlobError> from_encoded(std::span<const uint8_t> bytes);
  // A Tree reference after the size and depth checks (not the fanout bound).
  static Result<BlobRef, BlobError> tree_from_parts(std::string uri, const Hash32& root_hash, uint64_t total_size,
                                                    uint8_t depth, Encoding encoding);
  // Small: the content's BLAKE3 must equal the hash.
  Result<void, BlobError> verify(std::span<const uint8_t> data) const;
  // Manifest only: [start, end) mapped onto its chunks, ascending.
  Result<std::vector<ChunkRange>, BlobError> byte_range_to_chunks(uint64_t start, uint64_t end) const;

  friend bool operator==(const BlobRef&, const BlobRef&) = default;

 private:
  Variant v_;
};

// The Manifest chunk-size rule: every chunk but the last is exactly
// kBlobChunkSizeBytes, the last 1..=kBlobChunkSizeBytes.
Result<void, BlobError> validate_manifest_chunk_sizes(std::span<const ManifestChunk> chunks);

}  // namespace zor::vaultmere
