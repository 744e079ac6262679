#include "vaultmere/blob/catalog.h"

#include <chrono>

#include "platform/cpu.h"

namespace zor::vaultmere {

ChunkCatalog::ChunkCatalog() : map_(platform::default_shard_count()) {}

void ChunkCatalog::record(const Hash32& hash, uint64_t size, uint64_t now_ms) {
  map_.entry(hash, [&](auto& e) {
    if (!e.occupied()) {
      e.insert(CatalogEntry{size, now_ms, now_ms, 0});
      return;
    }
    auto& v = e.get();
    v.last_ms = now_ms;
    if (!v.size) v.size = size;
  });
}

void ChunkCatalog::add_reference(const Hash32& hash, uint64_t now_ms) {
  map_.entry(hash, [&](auto& e) {
    if (!e.occupied()) {
      e.insert(CatalogEntry{std::nullopt, now_ms, now_ms, 1});
      return;
    }
    auto& v = e.get();
    if (v.refcount != UINT32_MAX) ++v.refcount;
    v.last_ms = now_ms;
  });
}

void ChunkCatalog::release_reference(const Hash32& hash, uint64_t now_ms) {
  map_.write(hash, [&](CatalogEntry& v) {
    if (v.refcount) --v.refcount;
    v.last_ms = now_ms;
  });
}

uint64_t ChunkCatalog::unreferenced_count() const {
  uint64_t n = 0;
  map_.for_each([&](const Hash32&, const CatalogEntry& v) { n += v.refcount == 0; });
  return n;
}

std::optional<CatalogEntry> ChunkCatalog::get(const Hash32& hash) const {
  return map_.read(hash, [](const CatalogEntry& v) { return v; });
}

uint64_t wall_now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace zor::vaultmere
