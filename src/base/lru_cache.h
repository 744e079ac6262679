// LruCache<K, V>: a bounded map that evicts its least recently used entry.
// Not synchronised: the owner wraps it in its own lock.
//
// Shape: a list of (key, value) ordered from most to least recently used,
// plus a hash index from key to list position. get() and put() move the
// entry to the front; peek() and contains() do not. A capacity of 0 stores
// nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace zor {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  size_t capacity() const { return capacity_; }
  size_t len() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  bool contains(const K& key) const { return index_.contains(key); }

  // The value, marked most recently used; nullptr when absent. The pointer is
  // valid until the next change to the cache.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The value without touching its recency.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Inserts or replaces and marks the entry most recently used. Returns the
  // value replaced under the same key; an entry evicted to make room is
  // dropped.
  std::optional<V> put(K key, V value) {
    auto out = push_impl(std::move(key), std::move(value));
    if (!out.replaced) return std::nullopt;
    return std::move(out.entry->second);
  }
  // As put(), but returns whichever entry left: the old one under the same
  // key, the least recently used one evicted to make room, or with capacity
  // 0 the one given.
  std::optional<std::pair<K, V>> push(K key, V value) {
    return push_impl(std::move(key), std::move(value)).entry;
  }

  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto pos = it->second;
    index_.erase(it);
    std::optional<V> out(std::move(pos->second));
    order_.erase(pos);
    return out;
  }

  // Removes and returns the least recently used entry.
  std::optional<std::pair<K, V>> pop_lru() {
    if (order_.empty()) return std::nullopt;
    auto last = std::prev(order_.end());
    index_.erase(last->first);
    std::optional<std::pair<K, V>> out(std::move(*last));
    order_.erase(last);
    return out;
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

  // f(const K&, const V&) from most to least recently used.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& kv : order_) f(kv.first, kv.second);
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  struct KeyHash {
    [[no_unique_address]] Hash hash;
    size_t operator()(std::reference_wrapper<const K> k) const { return hash(k.get()); }
  };
  struct KeyEq {
    [[no_unique_address]] Eq eq;
    bool operator()(std::reference_wrapper<const K> a, std::reference_wrapper<const K> b) const {
      return eq(a.get(), b.get());
    }
  };
  struct Pushed {
    bool replaced = false;
    std::optional<std::pair<K, V>> entry;
  };

  Pushed push_impl(K key, V value) {
    if (capacity_ == 0) return {false, std::pair<K, V>(std::move(key), std::move(value))};
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      std::pair<K, V> old(std::move(key), std::move(it->second->second));
      it->second->second = std::move(value);
      return {true, std::move(old)};
    }
    Pushed out;
    if (index_.size() >= capacity_) out.entry = pop_lru();
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(std::cref(order_.front().first), order_.begin());
    return out;
  }

  size_t capacity_;
  Order order_;
  // Keys point into order_'s nodes, which never move.
  std::unordered_map<std::reference_wrapper<const K>, typename Order::iterator, KeyHash, KeyEq> index_;
};

}  // namespace zor
