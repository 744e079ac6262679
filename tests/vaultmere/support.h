// Shared pieces of the vaultmere tests: deterministic content, a runtime
// and a small in-memory BlobAdapter.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "base/bytes.h"
#include "rt/runtime.h"
#include "vaultmere/blob/adapter.h"
#include "vaultmere/blob/hashing.h"

namespace zor::vaultmere::testing {

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

inline Hash32 hash_of(std::span<const uint8_t> d) { return blake3_of(d); }
inline Hash32 hash_of(std::initializer_list<uint8_t> d) { return blake3_of(std::span<const uint8_t>(d.begin(), d.size())); }
inline std::vector<uint8_t> vec_of(const Bytes& b) { return {b.begin(), b.end()}; }

inline std::shared_ptr<rt::Runtime> runtime() {
  static auto rt = rt::Runtime::create({.worker_threads = 2});
  return rt;
}

// A timed operation runs as its task.
template <class T>
auto run(rt::Timeout<T> t) {
  return run(std::move(t).task());
}
template <class T>
T run(rt::Task<T> t) {
  return runtime()->block_on(std::move(t));
}

// Keeps Small blobs by hash; counts calls so tests see which ran.
class MemoryAdapter final : public BlobAdapter {
 public:
  explicit MemoryAdapter(std::string id, std::vector<std::string> schemes = {})
      : id_(std::move(id)), schemes_(std::move(schemes)) {}
  const std::string& adapter_id() const override { return id_; }
  std::vector<std::string> supported_schemes() const override { return schemes_; }
  rt::Task<Result<void, BlobError>> store(BlobRef ref, Bytes data) override {
    std::lock_guard lk(mu_);
    ++stores;
    last_stored = data;
    blobs_[ref.uri()] = data;
    co_return Result<void, BlobError>{};
  }
  rt::Task<Result<Bytes, BlobError>> fetch(BlobRef ref) override {
    std::lock_guard lk(mu_);
    ++fetches;
    if (override_fetch) co_return *override_fetch;
    auto it = blobs_.find(ref.uri());
    if (it == blobs_.end()) co_return Err(BlobError::not_found(ref.uri()));
    co_return it->second;
  }
  rt::Task<Result<Bytes, BlobError>> fetch_range(BlobRef, uint64_t, uint64_t) override {
    co_return Err(BlobError::backend("unused"));
  }
  rt::Task<Result<bool, BlobError>> exists(BlobRef ref) override {
    std::lock_guard lk(mu_);
    co_return blobs_.contains(ref.uri());
  }

  int stores = 0, fetches = 0;
  Bytes last_stored;
  std::optional<Result<Bytes, BlobError>> override_fetch;

 private:
  std::mutex mu_;
  std::string id_;
  std::vector<std::string> schemes_;
  std::map<std::string, Bytes> blobs_;
};

}  // namespace zor::vaultmere::testing
