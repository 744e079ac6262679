// Blob trees: the nodes a Tree blob is stored as, and the builder that
// seals them bottom-up while chunks stream in.
//
// A node is stored like a chunk, under the BLAKE3 hash of its encoding.
// Leaf and ErasureLeaf nodes are level 0; an Internal node is one level
// above its children. Wire form (compact record): variant index, then
//   Internal:    count, per child: 32 hash bytes, subtree_size varint
//   Leaf:        count, per chunk: ChunkRef
//   ErasureLeaf: count, per stripe: encoding, count, ChunkRefs
//   ChunkRef:    32 hash bytes, size varint, role (0 Data | 1 Parity, index byte)
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "vaultmere/blob/blob_ref.h"

namespace zor::vaultmere {

inline constexpr uint64_t kMaxTreeChunkBytes = 16777216;
inline constexpr uint64_t kMaxTreeNodeBytes = 65536;

struct ChunkRole {
  enum class Kind : uint8_t { Data, Parity };
  Kind kind = Kind::Data;
  uint8_t index = 0;  // parity shard number within its stripe; informational
  static ChunkRole data() { return {}; }
  static ChunkRole parity(uint8_t i) { return {Kind::Parity, i}; }
  bool is_parity() const { return kind == Kind::Parity; }
  friend bool operator==(const ChunkRole&, const ChunkRole&) = default;
};

struct ChunkRef {
  Hash32 hash{};
  uint32_t size = 0;
  ChunkRole role;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct ChildRef {
  Hash32 hash{};
  uint64_t subtree_size = 0;
  friend bool operator==(const ChildRef&, const ChildRef&) = default;
};

// One erasure stripe: ReedSolomon holds k Data then m Parity chunks;
// Replicated holds Data chunks only.
struct StripeBlock {
  Encoding encoding;
  std::vector<ChunkRef> chunks;
  Result<void, BlobError> validate() const;
  // Sum of the Data chunks' sizes (saturating).
  uint64_t data_bytes() const;
  friend bool operator==(const StripeBlock&, const StripeBlock&) = default;
};

struct InternalNode {
  std::vector<ChildRef> children;
  friend bool operator==(const InternalNode&, const InternalNode&) = default;
};
struct LeafNode {
  std::vector<ChunkRef> chunks;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};
struct ErasureLeafNode {
  std::vector<StripeBlock> stripes;
  friend bool operator==(const ErasureLeafNode&, const ErasureLeafNode&) = default;
};

struct TreeNode {
  std::variant<InternalNode, LeafNode, ErasureLeafNode> v;

  Result<void, BlobError> validate() const;
  Result<std::vector<uint8_t>, BlobError> encode() const;
  static Result<TreeNode, BlobError> decode(std::span<const uint8_t> bytes);
  // Content bytes below this node (parity counts nothing), saturating.
  uint64_t covered_bytes() const;
  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

struct EmittedNode {
  std::vector<uint8_t> encoded;
  Hash32 hash{};
  uint8_t level = 0;
};

struct FinalizedTree {
  std::vector<uint8_t> root_encoded;  // empty: the root was handed out earlier
  std::vector<EmittedNode> nodes;     // children before parents
  Hash32 root_hash{};
  uint64_t total_size = 0;
  uint8_t depth = 1;
};

// Seals nodes as chunks arrive; only the rightmost path is held (at most
// 128 entries per level). Fed either by push_chunk or by push_erasure_leaf,
// never both. After an error the builder is abandoned.
class TreeBuilder {
 public:
  TreeBuilder();
  // The chunk's content must already be stored; every returned node must be
  // stored, in order, before the blob is published.
  Result<std::vector<EmittedNode>, BlobError> push_chunk(const ChunkRef& chunk);
  // For an ErasureLeaf the caller encoded and stored itself.
  Result<std::vector<EmittedNode>, BlobError> push_erasure_leaf(const Hash32& hash, uint64_t covered,
                                                                uint64_t data_chunks);
  Result<FinalizedTree, BlobError> finalize() &&;

  uint64_t bytes_accepted() const { return bytes_accepted_; }
  uint64_t chunks_accepted() const { return chunks_accepted_; }

 private:
  Result<void, BlobError> cascade(uint8_t level, const Hash32& hash, uint64_t subtree, std::vector<EmittedNode>& out);

  std::vector<ChunkRef> leaf_;
  std::vector<std::vector<ChildRef>> levels_;
  uint64_t bytes_accepted_ = 0;
  uint64_t chunks_accepted_ = 0;
};

// Saturating additions of the byte and count tallies.
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace zor::vaultmere
