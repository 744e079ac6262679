#include "vaultmere/blob/registry.h"

#include "platform/cpu.h"
#include "vaultmere/blob/hashing.h"
#include "vaultmere/blob/text.h"

namespace zor::vaultmere {

BlobAdapterRegistry& BlobAdapterRegistry::global() {
  static auto* registry = new BlobAdapterRegistry();  // never destroyed: adapters may outlive static teardown
  return *registry;
}

BlobAdapterRegistry::BlobAdapterRegistry() : map_(platform::default_shard_count()) {}

Result<void, DuplicateAdapterId> BlobAdapterRegistry::register_adapter(std::shared_ptr<BlobAdapter> adapter) {
  std::string id = adapter->adapter_id();
  const bool inserted = map_.entry(id, [&](auto& e) {
    if (e.occupied()) return false;
    e.insert(std::move(adapter));
    return true;
  });
  if (!inserted) return Err(DuplicateAdapterId{std::move(id)});
  return {};
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::unregister(const std::string& id) {
  auto out = map_.remove(id);
  return out ? std::move(*out) : nullptr;
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::get(const std::string& id) const {
  auto out = map_.read(id, [](const std::shared_ptr<BlobAdapter>& a) { return a; });
  return out ? std::move(*out) : nullptr;
}

std::vector<std::string> BlobAdapterRegistry::ids() const {
  std::vector<std::string> out;
  map_.for_each([&](const std::string& k, const auto&) { out.push_back(k); });
  return out;
}

DrainCounts BlobAdapterRegistry::drain() {
  DrainCounts c;
  auto list = ids();
  c.total = list.size();
  for (const auto& id : list) (unregister(id) ? c.drained : c.missing)++;
  return c;
}

std::string_view uri_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view{} : uri.substr(0, colon);
}

namespace {

Result<void, BlobError> check_scheme(const BlobAdapter& adapter, const std::string& uri) {
  const auto schemes = adapter.supported_schemes();
  if (schemes.empty()) return {};
  const auto scheme = uri_scheme(uri);
  for (const auto& s : schemes)
    if (s == scheme) return {};
  return Err(BlobError::scheme_not_supported(uri));
}

Result<void, BlobError> verify_fetched(const BlobRef& ref, std::span<const uint8_t> data) {
  if (ref.small()) return ref.verify(data);
  if (auto m = ref.manifest()) {
    uint64_t offset = 0;
    for (const auto& c : m->chunks) {
      if (offset + c.size < offset || offset + c.size > data.size())
        return Err(BlobError::backend(cat("manifest chunk layout overruns fetched buffer: offset ", offset, " + size ",
                                          c.size, " > len ", data.size())));
      const Hash32 got = blake3_of(data.subspan(offset, c.size));
      if (got != c.hash) return Err(BlobError::hash_mismatch(c.hash, got));
      offset += c.size;
    }
    if (data.size() != offset)
      return Err(BlobError::backend(
          cat("manifest reassembled length ", data.size(), " != sum of chunk sizes ", offset)));
    return {};
  }
  return Err(BlobError::backend(
      "resolve_payload: BlobRef::Tree cannot be resolved through a flat fetch \xE2\x80\x94 route through a "
      "tree-walking fetch_range so per-chunk verification runs along the descent"));
}

}  // namespace

rt::Task<Result<Bytes, BlobError>> publish(std::shared_ptr<BlobAdapter> adapter, std::string uri, Bytes data) {
  if (auto ok = check_scheme(*adapter, uri); !ok) co_return Err(std::move(ok).error());
  SmallRef small{std::move(uri), blake3_of(data.span()), data.size()};
  BlobRef ref(std::move(small));
  auto stored = co_await adapter->store(ref, std::move(data));
  if (!stored) co_return Err(std::move(stored).error());
  co_return Bytes::from_vector(ref.encode());
}

rt::Task<Result<Bytes, BlobError>> resolve_payload(std::shared_ptr<BlobAdapter> adapter, Bytes payload) {
  auto decoded = BlobRef::from_encoded(payload.span());
  if (!decoded) co_return Err(std::move(decoded).error());
  if (!*decoded) co_return payload;
  BlobRef ref = std::move(**decoded);
  if (auto ok = check_scheme(*adapter, ref.uri()); !ok) co_return Err(std::move(ok).error());
  auto fetched = co_await adapter->fetch(ref);
  if (!fetched) co_return Err(std::move(fetched).error());
  if (auto ok = verify_fetched(ref, fetched->span()); !ok) co_return Err(std::move(ok).error());
  co_return std::move(*fetched);
}

}  // namespace zor::vaultmere
