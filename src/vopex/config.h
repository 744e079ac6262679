// The options of one Vopex file, applied by its first open only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zor::vopex {

// When a persistent file flushes its data files besides explicit sync and
// close. A period counts as zero only when it is exactly zero.
struct FsyncPolicy {
  enum class Kind : uint8_t { Never, EveryN, Interval, IntervalOrBytes };
  Kind kind = Kind::Never;
  uint64_t count = 0;                    // EveryN
  std::chrono::nanoseconds period{0};    // Interval, IntervalOrBytes
  uint64_t bytes = 0;                    // IntervalOrBytes

  static FsyncPolicy never() { return {}; }
  static FsyncPolicy every_n(uint64_t n) { return {Kind::EveryN, n, {}, 0}; }
  static FsyncPolicy interval(std::chrono::nanoseconds p) { return {Kind::Interval, 0, p, 0}; }
  static FsyncPolicy interval_or_bytes(std::chrono::nanoseconds p, uint64_t b) { return {Kind::IntervalOrBytes, 0, p, b}; }

  // The thresholds the disk segment counts against: appends between flush
  // signals (EveryN, at least 1) and bytes between them (IntervalOrBytes).
  uint64_t every_n_threshold() const { return kind == Kind::EveryN ? (count < 1 ? 1 : count) : 0; }
  uint64_t every_bytes_threshold() const { return kind == Kind::IntervalOrBytes ? bytes : 0; }

  friend bool operator==(const FsyncPolicy&, const FsyncPolicy&) = default;
};

inline constexpr uint64_t kMaxHeapCapacityHint = 64ull << 20;

struct VopexFileConfig {
  bool persistent = false;
  FsyncPolicy fsync;
  std::optional<uint64_t> retention_max_events;
  std::optional<uint64_t> retention_max_bytes;
  std::optional<uint64_t> retention_max_age;  // nanoseconds
  std::optional<std::string> blob_adapter_id;
  // Initial capacity of a heap-only file's segment; above 64 MiB counts as 64 MiB.
  uint64_t heap_capacity_hint = kMaxHeapCapacityHint;
  // Items one tail holds before its reader takes them; 0 counts as 1. Only a
  // bound: queues grow with what is queued, never by this number.
  uint64_t tail_buffer = 1024;
};

}  // namespace zor::vopex
