#include "vaultmere/blob/tree.h"

#include <algorithm>

#include "base/compact.h"
#include "crypto/blake3.h"
#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

namespace {

BlobError df(std::string t) { return BlobError::decode_failed(std::move(t)); }

void write_chunk(CompactWriter& w, const ChunkRef& c) {
  w.write_raw(c.hash);
  w.write_u32(c.size);
  w.write_tag(c.role.is_parity() ? 1 : 0);
  if (c.role.is_parity()) w.write_u8(c.role.index);
}

CompactReader::R<ChunkRef> read_chunk(CompactReader& r) {
  ChunkRef c;
  c.hash = ZOR_TRY(r.read_array<32>());
  c.size = ZOR_TRY(r.read_u32());
  auto tag = ZOR_TRY(r.read_tag());
  if (tag == 1) {
    c.role = ChunkRole::parity(ZOR_TRY(r.read_u8()));
  } else if (tag != 0) {
    return Err(CompactError::unknown_variant(tag));
  }
  return c;
}

// Never reserve by a declared count beyond what the input can hold.
size_t bounded(uint64_t count, size_t remaining, size_t min_item) {
  return static_cast<size_t>(std::min<uint64_t>(count, remaining / min_item));
}

CompactReader::R<TreeNode> parse(std::span<const uint8_t> in) {
  CompactReader r(in);
  auto tag = ZOR_TRY(r.read_tag());
  TreeNode node;
  switch (tag) {
    case 0: {
      InternalNode n;
      auto count = ZOR_TRY(r.read_len());
      n.children.reserve(bounded(count, r.remaining(), 33));
      for (uint64_t i = 0; i < count; ++i) {
        ChildRef c;
        c.hash = ZOR_TRY(r.read_array<32>());
        c.subtree_size = ZOR_TRY(r.read_u64());
        n.children.push_back(c);
      }
      node.v = std::move(n);
      break;
    }
    case 1: {
      LeafNode n;
      auto count = ZOR_TRY(r.read_len());
      n.chunks.reserve(bounded(count, r.remaining(), 34));
      for (uint64_t i = 0; i < count; ++i) n.chunks.push_back(ZOR_TRY(read_chunk(r)));
      node.v = std::move(n);
      break;
    }
    case 2: {
      ErasureLeafNode n;
      auto count = ZOR_TRY(r.read_len());
      n.stripes.reserve(bounded(count, r.remaining(), 2));
      for (uint64_t i = 0; i < count; ++i) {
        StripeBlock s;
        auto et = ZOR_TRY(r.read_tag());
        if (et == 1) {
          auto k = ZOR_TRY(r.read_u8());
          auto m = ZOR_TRY(r.read_u8());
          s.encoding = Encoding::reed_solomon(k, m);
        } else if (et != 0) {
          return Err(CompactError::unknown_variant(et));
        }
        auto cc = ZOR_TRY(r.read_len());
        s.chunks.reserve(bounded(cc, r.remaining(), 34));
        for (uint64_t j = 0; j < cc; ++j) s.chunks.push_back(ZOR_TRY(read_chunk(r)));
        n.stripes.push_back(std::move(s));
      }
      node.v = std::move(n);
      break;
    }
    default:
      return Err(CompactError::unknown_variant(tag));
  }
  return node;
}

// Seals entries as a node: validate, encode, hash.
Result<EmittedNode, BlobError> seal(const TreeNode& node, uint8_t level) {
  EmittedNode e;
  e.encoded = ZOR_TRY(node.encode());
  e.hash = crypto::blake3_hash(e.encoded);
  e.level = level;
  return e;
}

}  // namespace

uint64_t StripeBlock::data_bytes() const {
  uint64_t sum = 0;
  for (const auto& c : chunks)
    if (!c.role.is_parity()) sum = sat_add(sum, c.size);
  return sum;
}

Result<void, BlobError> StripeBlock::validate() const {
  uint64_t d = 0, p = 0;
  for (const auto& c : chunks) (c.role.is_parity() ? p : d)++;
  if (!encoding.is_rs()) {
    if (p != 0) return Err(df(cat("StripeBlock(Replicated) has ", p, " parity chunks; expected 0")));
    if (d == 0) return Err(df("StripeBlock(Replicated) has no data chunks"));
    return {};
  }
  const unsigned k = encoding.k, m = encoding.m;
  if (d != k || p != m)
    return Err(df(cat("StripeBlock(RS k=", k, ", m=", m, ") has ", d, " data + ", p, " parity; expected ", k, " + ", m)));
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool parity = chunks[i].role.is_parity();
    if (i < k && parity) return Err(df(cat("StripeBlock(RS): chunk at position ", i, " should be Data, got Parity")));
    if (i >= k && !parity) return Err(df(cat("StripeBlock(RS): chunk at position ", i, " should be Parity, got Data")));
  }
  return {};
}

Result<void, BlobError> TreeNode::validate() const {
  if (auto n = std::get_if<InternalNode>(&v)) {
    if (n->children.empty()) return Err(df("TreeNode::Internal must have at least one child"));
    if (n->children.size() > kTreeFanout)
      return Err(df(cat("TreeNode::Internal child count ", n->children.size(), " exceeds fanout cap ", kTreeFanout)));
    uint64_t sum = 0;
    for (size_t i = 0; i < n->children.size(); ++i) {
      const uint64_t s = n->children[i].subtree_size;
      if (s == 0) return Err(df(cat("TreeNode::Internal child ", i, " has zero subtree_size")));
      if (sum + s < sum) return Err(df("TreeNode::Internal subtree_size sum overflowed u64"));
      sum += s;
    }
    return {};
  }
  if (auto n = std::get_if<LeafNode>(&v)) {
    if (n->chunks.empty()) return Err(df("TreeNode::Leaf must have at least one chunk"));
    if (n->chunks.size() > kTreeFanout)
      return Err(df(cat("TreeNode::Leaf chunk count ", n->chunks.size(), " exceeds fanout cap ", kTreeFanout)));
    for (size_t i = 0; i < n->chunks.size(); ++i) {
      const uint32_t s = n->chunks[i].size;
      if (s == 0) return Err(df(cat("TreeNode::Leaf chunk ", i, " has zero size")));
      if (s > kMaxTreeChunkBytes)
        return Err(df(cat("TreeNode::Leaf chunk ", i, " size ", s, " exceeds cap ", kMaxTreeChunkBytes)));
    }
    return {};
  }
  const auto& n = std::get<ErasureLeafNode>(v);
  if (n.stripes.empty()) return Err(df("TreeNode::ErasureLeaf must have at least one stripe"));
  uint64_t total = 0;
  for (size_t i = 0; i < n.stripes.size(); ++i) {
    const auto& s = n.stripes[i];
    if (auto ok = s.validate(); !ok) return Err(df(cat("stripe ", i, ": ", ok.error().display())));
    total = sat_add(total, s.chunks.size());
    for (size_t j = 0; j < s.chunks.size(); ++j) {
      const uint32_t sz = s.chunks[j].size;
      if (sz == 0) return Err(df(cat("TreeNode::ErasureLeaf stripe ", i, " chunk ", j, " has zero size")));
      if (sz > kMaxTreeChunkBytes)
        return Err(df(cat("TreeNode::ErasureLeaf stripe ", i, " chunk ", j, " size ", sz, " exceeds cap ",
                          kMaxTreeChunkBytes)));
    }
  }
  if (total > kTreeFanout)
    return Err(df(cat("TreeNode::ErasureLeaf total chunk count ", total, " exceeds fanout cap ", kTreeFanout)));
  return {};
}

Result<std::vector<uint8_t>, BlobError> TreeNode::encode() const {
  ZOR_TRY(validate());
  std::vector<uint8_t> out;
  CompactWriter w(out);
  if (auto n = std::get_if<InternalNode>(&v)) {
    w.write_tag(0);
    w.write_len(n->children.size());
    for (const auto& c : n->children) {
      w.write_raw(c.hash);
      w.write_u64(c.subtree_size);
    }
  } else if (auto n = std::get_if<LeafNode>(&v)) {
    w.write_tag(1);
    w.write_list(n->chunks, [](CompactWriter& w, const ChunkRef& c) { write_chunk(w, c); });
  } else {
    const auto& e = std::get<ErasureLeafNode>(v);
    w.write_tag(2);
    w.write_len(e.stripes.size());
    for (const auto& s : e.stripes) {
      w.write_tag(s.encoding.is_rs() ? 1 : 0);
      if (s.encoding.is_rs()) {
        w.write_u8(s.encoding.k);
        w.write_u8(s.encoding.m);
      }
      w.write_list(s.chunks, [](CompactWriter& w, const ChunkRef& c) { write_chunk(w, c); });
    }
  }
  if (out.size() > kMaxTreeNodeBytes)
    return Err(df(cat("TreeNode encoded length ", out.size(), " exceeds cap ", kMaxTreeNodeBytes)));
  return out;
}

Result<TreeNode, BlobError> TreeNode::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxTreeNodeBytes)
    return Err(df(cat("TreeNode wire length ", bytes.size(), " exceeds cap ", kMaxTreeNodeBytes)));
  auto node = parse(bytes);
  if (!node) return Err(df("TreeNode decode failed: " + node.error().display()));
  ZOR_TRY(node->validate());
  return std::move(*node);
}

uint64_t TreeNode::covered_bytes() const {
  uint64_t sum = 0;
  if (auto n = std::get_if<InternalNode>(&v)) {
    for (const auto& c : n->children) sum = sat_add(sum, c.subtree_size);
  } else if (auto n = std::get_if<LeafNode>(&v)) {
    for (const auto& c : n->chunks) sum = sat_add(sum, c.size);
  } else {
    for (const auto& s : std::get<ErasureLeafNode>(v).stripes) sum = sat_add(sum, s.data_bytes());
  }
  return sum;
}

TreeBuilder::TreeBuilder() { leaf_.reserve(kTreeFanout); }

Result<std::vector<EmittedNode>, BlobError> TreeBuilder::push_chunk(const ChunkRef& chunk) {
  if (chunk.size == 0) return Err(df("TreeBuilder::push_chunk received zero-size chunk"));
  if (chunk.size > kMaxTreeChunkBytes)
    return Err(df(cat("TreeBuilder::push_chunk received oversize chunk: ", chunk.size, " bytes (cap ",
                      kMaxTreeChunkBytes, ")")));
  bytes_accepted_ = sat_add(bytes_accepted_, chunk.size);
  chunks_accepted_ = sat_add(chunks_accepted_, 1);
  leaf_.push_back(chunk);
  std::vector<EmittedNode> out;
  if (leaf_.size() < kTreeFanout) return out;
  TreeNode node{LeafNode{std::exchange(leaf_, {})}};
  leaf_.reserve(kTreeFanout);
  auto e = ZOR_TRY(seal(node, 0));
  const Hash32 h = e.hash;
  out.push_back(std::move(e));
  ZOR_TRY(cascade(0, h, node.covered_bytes(), out));
  return out;
}

Result<std::vector<EmittedNode>, BlobError> TreeBuilder::push_erasure_leaf(const Hash32& hash, uint64_t covered,
                                                                           uint64_t data_chunks) {
  bytes_accepted_ = sat_add(bytes_accepted_, covered);
  chunks_accepted_ = sat_add(chunks_accepted_, data_chunks);
  std::vector<EmittedNode> out;
  ZOR_TRY(cascade(0, hash, covered, out));
  return out;
}

Result<void, BlobError> TreeBuilder::cascade(uint8_t level, const Hash32& hash, uint64_t subtree,
                                             std::vector<EmittedNode>& out) {
  while (levels_.size() <= level) {
    levels_.emplace_back();
    levels_.back().reserve(kTreeFanout);
  }
  levels_[level].push_back(ChildRef{hash, subtree});
  if (levels_[level].size() < kTreeFanout) return {};
  TreeNode node{InternalNode{std::exchange(levels_[level], {})}};
  levels_[level].reserve(kTreeFanout);
  const unsigned new_level = level + 1u;
  if (new_level > kMaxTreeDepth)
    return Err(df(cat("TreeBuilder cascade exceeded MAX_TREE_DEPTH ", unsigned{kMaxTreeDepth},
                      ": internal node at depth ", new_level, " would not fit")));
  auto e = ZOR_TRY(seal(node, static_cast<uint8_t>(new_level)));
  const Hash32 h = e.hash;
  out.push_back(std::move(e));
  return cascade(static_cast<uint8_t>(new_level), h, node.covered_bytes(), out);
}

Result<FinalizedTree, BlobError> TreeBuilder::finalize() && {
  if (chunks_accepted_ == 0) return Err(df("TreeBuilder::finalize called with no chunks"));
  struct Pending {
    EmittedNode node;
    uint64_t covered = 0;
  };
  std::optional<Pending> pending;
  FinalizedTree out;
  std::optional<TreeNode> root_node;  // the pending node's value, kept for the collapse
  if (!leaf_.empty()) {
    TreeNode node{LeafNode{std::exchange(leaf_, {})}};
    auto e = ZOR_TRY(seal(node, 0));
    pending = Pending{std::move(e), node.covered_bytes()};
    root_node = std::move(node);
  }
  for (size_t j = 0; j < levels_.size(); ++j) {
    auto entries = std::exchange(levels_[j], {});
    if (pending) {
      entries.push_back(ChildRef{pending->node.hash, pending->covered});
      out.nodes.push_back(std::move(pending->node));
      pending.reset();
      root_node.reset();
    }
    if (entries.empty()) continue;
    const size_t level = j + 1;
    TreeNode node{InternalNode{std::move(entries)}};
    auto e = ZOR_TRY(node.encode());
    if (level > kMaxTreeDepth)
      return Err(df(cat("TreeBuilder::finalize produced internal node at depth ", level, ", exceeding MAX_TREE_DEPTH ",
                        unsigned{kMaxTreeDepth})));
    EmittedNode en{std::move(e), {}, static_cast<uint8_t>(level)};
    en.hash = crypto::blake3_hash(en.encoded);
    pending = Pending{std::move(en), node.covered_bytes()};
    root_node = std::move(node);
  }
  if (!pending) return Err(df("TreeBuilder::finalize internal error \xE2\x80\x94 non-empty input produced no root"));
  uint64_t covered = pending->covered;
  unsigned level = pending->node.level;
  const auto* internal = root_node ? std::get_if<InternalNode>(&root_node->v) : nullptr;
  if (internal && internal->children.size() == 1) {
    out.root_hash = internal->children[0].hash;
    covered = internal->children[0].subtree_size;
    level -= 1;
  } else {
    out.root_hash = pending->node.hash;
    out.root_encoded = std::move(pending->node.encoded);
  }
  const unsigned depth = level + 1;
  if (depth > kMaxTreeDepth)
    return Err(df(cat("TreeBuilder::finalize produced root at depth ", depth, ", exceeding MAX_TREE_DEPTH ",
                      unsigned{kMaxTreeDepth})));
  if (covered != bytes_accepted_)
    return Err(df(cat("TreeBuilder::finalize root covers ", covered, " bytes but builder accepted ", bytes_accepted_)));
  out.total_size = covered;
  out.depth = static_cast<uint8_t>(depth);
  return out;
}

}  // namespace zor::vaultmere
