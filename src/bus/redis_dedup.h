// RedisStreamDedup: a consumer-side window of the most recent dedup ids of
// a Redis stream reader, answering "seen before?" for each new entry so a
// reader can skip an entry delivered twice.
//
// Shape: `order_` holds every remembered id once, oldest first (first-seen
// order); `seen_` holds the same ids for lookup. Each id is one shared text
// referenced from both. Invariant: both hold the same ids and their count
// never exceeds `capacity_`. An id seen again keeps its place: being seen
// does not extend its life. The set hashes with keys drawn at random when
// the window is made, so ids chosen by a stream writer cannot aim at one
// bucket.
//
// Not synchronised: callers that share a window serialise access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zor::bus {

class RedisStreamDedup {
 public:
  static constexpr uint64_t kMaxCapacity = 16'777'216;

  // capacity is clamped to 1..kMaxCapacity.
  explicit RedisStreamDedup(uint64_t capacity);

  // True when `id` is in the window (nothing changes). Otherwise remembers
  // it, forgetting the oldest id first when the window is full, and returns
  // false.
  bool is_duplicate(std::string_view id);
  // Forgets every id; the capacity stays.
  void clear() noexcept;
  // Forgets every id and releases the storage.
  void release() noexcept;

  size_t len() const noexcept { return order_.size(); }
  uint64_t capacity() const noexcept { return capacity_; }
  bool is_empty() const noexcept { return order_.empty(); }

 private:
  using Text = std::shared_ptr<const std::string>;

  struct KeyedHash {
    using is_transparent = void;
    std::array<uint8_t, 16> key{};
    static KeyedHash random() noexcept;
    size_t operator()(std::string_view s) const noexcept;
    size_t operator()(const Text& t) const noexcept { return (*this)(std::string_view(*t)); }
  };
  struct TextEq {
    using is_transparent = void;
    static std::string_view view(std::string_view s) noexcept { return s; }
    static std::string_view view(const Text& t) noexcept { return *t; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return view(a) == view(b);
    }
  };

  uint64_t capacity_;
  std::deque<Text> order_;
  std::unordered_set<Text, KeyedHash, TextEq> seen_;
};

}  // namespace zor::bus
