#include <gtest/gtest.h>

#include "vaultmere/blob/tree.h"
#include "vaultmere/support.h"

namespace zor::vaultmere {
namespace tree_test {

using testing::hash_of;

Hash32 h(uint8_t b) {
  Hash32 out;
  out.fill(b);
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> raw(const Hash32& x) { return {x.begin(), x.end()}; }

TEST(TreeNode, GoldenEncodings) {
  TreeNode leaf{LeafNode{{ChunkRef{h(1), 5, ChunkRole::data()}}}};
  auto enc = leaf.encode();
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, concat({{0x01, 0x01}, raw(h(1)), {0x05, 0x00}}));

  TreeNode internal{InternalNode{{ChildRef{h(2), 300}, ChildRef{h(3), 5}}}};
  auto ienc = internal.encode();
  ASSERT_TRUE(ienc);
  EXPECT_EQ(*ienc, concat({{0x00, 0x02}, raw(h(2)), {0xAC, 0x02}, raw(h(3)), {0x05}}));
  EXPECT_EQ(ienc->size(), 69u);

  TreeNode erasure{ErasureLeafNode{{StripeBlock{Encoding::reed_solomon(1, 1),
                                                {ChunkRef{h(4), 7, ChunkRole::data()}, ChunkRef{h(5), 7, ChunkRole::parity(0)}}}}}};
  auto eenc = erasure.encode();
  ASSERT_TRUE(eenc);
  EXPECT_EQ(*eenc, concat({{0x02, 0x01, 0x01, 0x01, 0x01, 0x02}, raw(h(4)), {0x07, 0x00}, raw(h(5)), {0x07, 0x01, 0x00}}));
  for (const auto* n : {&leaf, &internal, &erasure}) {
    auto e = *n->encode();
    e.push_back(0x99);  // trailing bytes are ignored
    auto back = TreeNode::decode(e);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *n);
  }
  EXPECT_EQ(erasure.covered_bytes(), 7u);
}

TEST(TreeNode, ValidationAndDecodeFailures) {
  std::vector<ChunkRef> many(129, ChunkRef{h(1), 1, ChunkRole::data()});
  TreeNode big{LeafNode{many}};
  EXPECT_EQ(big.encode().error().display(), "blob ref decode failed: TreeNode::Leaf chunk count 129 exceeds fanout cap 128");
  // The same node hand-encoded fails on decode too.
  std::vector<uint8_t> wire = {0x01, 0x81, 0x01};
  for (int i = 0; i < 129; ++i) {
    auto c = concat({raw(h(1)), {0x01, 0x00}});
    wire.insert(wire.end(), c.begin(), c.end());
  }
  EXPECT_EQ(TreeNode::decode(wire).error().display(), "blob ref decode failed: TreeNode::Leaf chunk count 129 exceeds fanout cap 128");

  std::vector<ChunkRef> s64(64, ChunkRef{h(1), 1, ChunkRole::data()}), s65(65, ChunkRef{h(1), 1, ChunkRole::data()});
  TreeNode two{ErasureLeafNode{{StripeBlock{Encoding::replicated(), s64}, StripeBlock{Encoding::replicated(), s65}}}};
  EXPECT_EQ(two.validate().error().display(),
            "blob ref decode failed: TreeNode::ErasureLeaf total chunk count 129 exceeds fanout cap 128");
  TreeNode overflow{InternalNode{{ChildRef{h(1), UINT64_MAX}, ChildRef{h(2), 1}}}};
  EXPECT_EQ(overflow.validate().error().display(), "blob ref decode failed: TreeNode::Internal subtree_size sum overflowed u64");
  TreeNode zero{InternalNode{{ChildRef{h(1), 4}, ChildRef{h(2), 0}}}};
  EXPECT_EQ(zero.validate().error().display(), "blob ref decode failed: TreeNode::Internal child 1 has zero subtree_size");
  TreeNode misplaced{ErasureLeafNode{{StripeBlock{Encoding::reed_solomon(1, 1),
                                                  {ChunkRef{h(4), 7, ChunkRole::parity(0)}, ChunkRef{h(5), 7, ChunkRole::data()}}}}}};
  EXPECT_EQ(misplaced.validate().error().display(),
            "blob ref decode failed: stripe 0: blob ref decode failed: StripeBlock(RS): chunk at position 0 should be "
            "Data, got Parity");

  EXPECT_EQ(TreeNode::decode(std::vector<uint8_t>(65537, 0)).error().display(),
            "blob ref decode failed: TreeNode wire length 65537 exceeds cap 65536");
  EXPECT_TRUE(TreeNode::decode({}).error().display().starts_with("blob ref decode failed: TreeNode decode failed: "));
  EXPECT_TRUE(TreeNode::decode(std::vector<uint8_t>{0x03}).error().display().starts_with("blob ref decode failed: TreeNode decode failed: "));
  // A count far beyond the input fails as an early end, reserving nothing by it.
  EXPECT_TRUE(TreeNode::decode(std::vector<uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).error().display().starts_with(
      "blob ref decode failed: TreeNode decode failed: "));
}

struct Built {
  std::vector<EmittedNode> pushed;  // nodes handed out by push_chunk, in order
  FinalizedTree fin;
};

Built build(size_t chunks) {
  TreeBuilder b;
  Built out;
  for (size_t i = 0; i < chunks; ++i) {
    Hash32 x{};
    std::memcpy(x.data(), &i, sizeof i);
    auto nodes = b.push_chunk(ChunkRef{x, 10, ChunkRole::data()});
    EXPECT_TRUE(nodes);
    for (auto& n : *nodes) out.pushed.push_back(std::move(n));
  }
  auto fin = std::move(b).finalize();
  EXPECT_TRUE(fin) << fin.error().display();
  out.fin = std::move(*fin);
  return out;
}

TEST(TreeBuilder, ShapesByChunkCount) {
  struct Case {
    size_t chunks;
    size_t final_nodes;
    bool root_inline;
    uint8_t depth;
  } cases[] = {{1, 0, true, 1}, {128, 0, false, 1}, {129, 1, true, 2}, {16384, 0, false, 2}, {16385, 2, true, 3}};
  for (const auto& c : cases) {
    auto b = build(c.chunks);
    SCOPED_TRACE(c.chunks);
    EXPECT_EQ(b.fin.nodes.size(), c.final_nodes);
    EXPECT_EQ(!b.fin.root_encoded.empty(), c.root_inline);
    EXPECT_EQ(b.fin.depth, c.depth);
    EXPECT_EQ(b.fin.total_size, c.chunks * 10);
    if (!c.root_inline) {
      EXPECT_EQ(b.fin.root_hash, b.pushed.back().hash) << "the root was handed out by the last push";
    } else {
      EXPECT_EQ(b.fin.root_hash, hash_of(b.fin.root_encoded));
    }
  }
}

TEST(TreeBuilder, RootOf129ChunksFromFirstPrinciples) {
  auto b = build(129);
  std::vector<ChunkRef> first;
  for (size_t i = 0; i < 128; ++i) {
    Hash32 x{};
    std::memcpy(x.data(), &i, sizeof i);
    first.push_back(ChunkRef{x, 10, ChunkRole::data()});
  }
  Hash32 last{};
  size_t i128 = 128;
  std::memcpy(last.data(), &i128, sizeof i128);
  const Hash32 leaf1 = hash_of(*TreeNode{LeafNode{first}}.encode());
  const Hash32 leaf2 = hash_of(*TreeNode{LeafNode{{ChunkRef{last, 10, ChunkRole::data()}}}}.encode());
  const auto root = *TreeNode{InternalNode{{ChildRef{leaf1, 1280}, ChildRef{leaf2, 10}}}}.encode();
  EXPECT_EQ(b.fin.root_encoded, root);
  EXPECT_EQ(b.fin.root_hash, hash_of(root));
  ASSERT_EQ(b.pushed.size(), 1u);
  EXPECT_EQ(b.pushed[0].hash, leaf1);
}

TEST(TreeBuilder, ErasureLeavesAndLimits) {
  TreeBuilder one;
  ASSERT_TRUE(one.push_erasure_leaf(h(9), 100, 10));
  auto f1 = std::move(one).finalize();
  ASSERT_TRUE(f1);
  EXPECT_TRUE(f1->nodes.empty() && f1->root_encoded.empty());
  EXPECT_EQ(f1->root_hash, h(9));
  EXPECT_EQ(f1->depth, 1);
  TreeBuilder two;
  ASSERT_TRUE(two.push_erasure_leaf(h(9), 100, 10));
  ASSERT_TRUE(two.push_erasure_leaf(h(8), 5, 1));
  auto f2 = std::move(two).finalize();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->depth, 2);
  const TreeNode want{InternalNode{{ChildRef{h(9), 100}, ChildRef{h(8), 5}}}};
  EXPECT_EQ(f2->root_encoded, *want.encode());

  TreeBuilder lim;
  EXPECT_TRUE(lim.push_chunk(ChunkRef{h(1), 16777216, ChunkRole::data()}));
  EXPECT_EQ(lim.push_chunk(ChunkRef{h(1), 16777217, ChunkRole::data()}).error().display(),
            "blob ref decode failed: TreeBuilder::push_chunk received oversize chunk: 16777217 bytes (cap 16777216)");
  EXPECT_EQ(lim.push_chunk(ChunkRef{h(1), 0, ChunkRole::data()}).error().display(),
            "blob ref decode failed: TreeBuilder::push_chunk received zero-size chunk");
  EXPECT_EQ(TreeBuilder().finalize().error().display(), "blob ref decode failed: TreeBuilder::finalize called with no chunks");
}

}  // namespace tree_test
}  // namespace zor::vaultmere
