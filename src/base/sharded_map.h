// ShardedMap<K, V>: a concurrent hash map made of independently locked
// shards, each a {shared_mutex, flat hash map}. A key's shard is chosen from
// the high bits of its mixed hash. All access goes through closures that run
// under the shard lock, so no reference into the map outlives its lock.
//
// Closures must not touch the same map again (the shard lock is not
// recursive) and must never suspend: no co_await under a shard lock.
// Whole-map walks (for_each, retain, len) lock one shard at a time, so they
// see each shard at a different instant.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace zor {

template <class K, class V, class Hash = boost::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
  using Map = boost::unordered_flat_map<K, V, Hash, Eq>;

  template <class F, class... A>
  using Ret = std::invoke_result_t<F, A...>;
  // What a keyed closure call returns: bool for a void closure (was the key
  // there), otherwise the closure's result when the key was there.
  template <class R>
  using Found = std::conditional_t<std::is_void_v<R>, bool, std::optional<std::decay_t<R>>>;

 public:
  // The shard count for a machine with `cpus` processors: 4 x cpus rounded
  // up to a power of two.
  static constexpr size_t shards_for(size_t cpus) {
    size_t want = 4 * (cpus == 0 ? 1 : cpus);
    size_t n = 1;
    while (n < want) n <<= 1;
    return n;
  }

  // The shard count for this machine.
  static size_t shards_for_this_machine() { return shards_for(std::thread::hardware_concurrency()); }

  // `shard_count` is rounded up to a power of two (at least 1).
  explicit ShardedMap(size_t shard_count) {
    size_t n = 1;
    while (n < shard_count) n <<= 1;
    shift_ = 64;
    for (size_t m = n; m > 1; m >>= 1) --shift_;
    count_ = n;
    shards_ = std::make_unique<Shard[]>(n);
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  size_t shard_count() const { return count_; }

  // Handle on one key's slot, valid inside an entry() closure only.
  class Entry {
   public:
    const K& key() const { return key_; }
    bool occupied() const { return it_ != map_.end(); }
    // Precondition: occupied().
    V& get() { return it_->second; }
    // Inserts or replaces the value.
    V& insert(V v) {
      if (occupied()) {
        it_->second = std::move(v);
      } else {
        it_ = map_.emplace(key_, std::move(v)).first;
      }
      return it_->second;
    }
    // The value, inserting make() first when the key is absent.
    template <class M>
    V& or_insert_with(M&& make) {
      if (!occupied()) it_ = map_.emplace(key_, make()).first;
      return it_->second;
    }
    std::optional<V> remove() {
      if (!occupied()) return std::nullopt;
      std::optional<V> out(std::move(it_->second));
      map_.erase(it_);
      it_ = map_.end();
      return out;
    }

   private:
    friend class ShardedMap;
    Entry(Map& map, const K& key) : map_(map), key_(key), it_(map.find(key)) {}
    Map& map_;
    const K& key_;
    typename Map::iterator it_;
  };

  // f(const V&) under the shard's shared lock, when the key is present.
  template <class F>
  Found<Ret<F, const V&>> read(const K& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return call_found(it != s.map.end(), [&]() -> decltype(auto) { return f(std::as_const(it->second)); });
  }
  // f(V&) under the shard's exclusive lock, when the key is present.
  template <class F>
  Found<Ret<F, V&>> write(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    return call_found(it != s.map.end(), [&]() -> decltype(auto) { return f(it->second); });
  }
  // f(Entry&) under the shard's exclusive lock, present or not; returns f's result.
  template <class F>
  decltype(auto) entry(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    Entry e(s.map, key);
    return f(e);
  }

  // Inserts or replaces; returns the value replaced.
  std::optional<V> insert(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    // try_emplace left `value` untouched when the key existed.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  std::optional<V> remove(const K& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }
  // Removes the key only if pred(const V&) holds; returns the value removed.
  template <class P>
  std::optional<V> remove_if(const K& key, P&& pred) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !pred(std::as_const(it->second))) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }
  bool contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return s.map.contains(key);
  }
  // A copy of the value.
  std::optional<V> get(const K& key) const {
    return read(key, [](const V& v) { return v; });
  }

  // Keeps the entries for which keep(const K&, V&) is true.
  template <class P>
  void retain(P&& keep) {
    for (size_t i = 0; i < count_; ++i) {
      std::unique_lock lock(shards_[i].mu);
      boost::unordered::erase_if(shards_[i].map, [&](auto& kv) { return !keep(kv.first, kv.second); });
    }
  }
  // f(const K&, const V&) for every entry, one shard at a time.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      for (const auto& kv : shards_[i].map) f(kv.first, kv.second);
    }
  }
  // f(const K&, const V&) for entries one shard at a time, starting at shard
  // `first % shard_count()` and wrapping around, until f returns false. A
  // bounded walk: callers that look at a few entries at a time rotate
  // `first` so that every shard gets its turn.
  template <class F>
  void visit_from(size_t first, F&& f) const {
    for (size_t k = 0; k < count_; ++k) {
      const Shard& s = shards_[(first + k) % count_];
      std::shared_lock lock(s.mu);
      for (const auto& kv : s.map)
        if (!f(kv.first, kv.second)) return;
    }
  }
  size_t len() const {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      std::shared_lock lock(shards_[i].mu);
      n += shards_[i].map.size();
    }
    return n;
  }
  bool empty() const { return len() == 0; }
  void clear() {
    for (size_t i = 0; i < count_; ++i) {
      std::unique_lock lock(shards_[i].mu);
      shards_[i].map.clear();
    }
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
  };

  template <class G>
  static auto call_found(bool found, G&& g) -> Found<decltype(g())> {
    if constexpr (std::is_void_v<decltype(g())>) {
      if (found) g();
      return found;
    } else {
      if (!found) return std::nullopt;
      return g();
    }
  }

  size_t index(const K& key) const {
    if (shift_ == 64) return 0;
    // Fibonacci mixing so that hashes weak in their high bits (identity
    // hashes of small integers) still spread over the shards.
    const uint64_t h = static_cast<uint64_t>(hasher_(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> shift_);
  }
  Shard& shard(const K& key) { return shards_[index(key)]; }
  const Shard& shard(const K& key) const { return shards_[index(key)]; }

  std::unique_ptr<Shard[]> shards_;
  size_t count_ = 1;
  unsigned shift_ = 64;
  [[no_unique_address]] Hash hasher_;
};

}  // namespace zor
