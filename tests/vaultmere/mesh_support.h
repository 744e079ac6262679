// A mesh blob store over a real Vopex manager (heap-only or in a temp
// directory), and helpers to reach its chunk files from outside.
#pragma once

#include <filesystem>
#include <memory>

#include "support/temp_dir.h"
#include "vaultmere/blob/mesh_store.h"
#include "vaultmere/support.h"

namespace zor::vaultmere::testing {

inline std::shared_ptr<MeshBlobAdapter> heap_store(MeshBlobOptions o = {}) {
  return MeshBlobAdapter::create(vopex::Vopex(), "mesh-test", std::move(o));
}

// A persistent store over `dir`; a new one over the same directory starts
// with cold caches, as after a restart.
inline std::shared_ptr<MeshBlobAdapter> disk_store(const std::filesystem::path& dir, MeshBlobOptions o = {}) {
  vopex::VopexOptions vo;
  vo.persistent_dir = dir;
  o.persistent = true;
  return MeshBlobAdapter::create(vopex::Vopex(std::move(vo)), "mesh-disk", std::move(o));
}

inline std::filesystem::path chunk_dir(const std::filesystem::path& root, const Hash32& h) {
  return root / "vaultmere" / "blob" / hash_hex(h);
}

inline PieceStreamPtr one_item(const std::vector<uint8_t>& data) {
  std::vector<Result<Bytes, BlobError>> items;
  items.emplace_back(Bytes::copy_from(data));
  return std::make_unique<VectorPieceStream>(std::move(items));
}

inline PieceStreamPtr items_of(const std::vector<uint8_t>& data, size_t item) {
  std::vector<Result<Bytes, BlobError>> items;
  for (size_t off = 0; off < data.size(); off += item)
    items.emplace_back(Bytes::copy_from(std::span<const uint8_t>(data.data() + off, std::min(item, data.size() - off))));
  return std::make_unique<VectorPieceStream>(std::move(items));
}

inline std::vector<uint8_t> vec(const Bytes& b) { return {b.begin(), b.end()}; }

inline TreeNode node_at(MeshBlobAdapter& s, const Hash32& h) {
  auto bytes = run(s.read_chunk(h));
  return *TreeNode::decode(bytes->span());
}

// Every stripe of a tree, in content order.
inline std::vector<StripeBlock> stripes_of(MeshBlobAdapter& s, const Hash32& root) {
  std::vector<StripeBlock> out;
  std::vector<Hash32> todo{root};
  while (!todo.empty()) {
    auto n = node_at(s, todo.front());
    todo.erase(todo.begin());
    if (auto i = std::get_if<InternalNode>(&n.v)) {
      std::vector<Hash32> kids;
      for (const auto& c : i->children) kids.push_back(c.hash);
      todo.insert(todo.begin(), kids.begin(), kids.end());
    } else if (auto e = std::get_if<ErasureLeafNode>(&n.v)) {
      out.insert(out.end(), e->stripes.begin(), e->stripes.end());
    }
  }
  return out;
}

}  // namespace zor::vaultmere::testing
