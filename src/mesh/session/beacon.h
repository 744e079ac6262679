// The beacon: the 72-byte unencrypted datagram through which a node tells
// its peers that it exists and what it offers. It goes, outside any
// session, to every peer after the set of sessions changes (in debounced
// bursts) and once per maintenance cycle beside the heartbeats; receivers
// forward it while its time-to-live lasts.
//
// Layout (integers little-endian):
//
//   offset size field
//   0      32   origin block: the origin's node id (u64) then 24 zero bytes
//   32     8    sequence: the source's counter, the value before its increment
//   40     1    ttl: the source's initial time-to-live (its status flags);
//                each forwarding node lowers it by 1
//   41     1    hop count: 0 when sent; each forwarding node raises it by 1
//   42     8    timestamp: wall-clock microseconds since 1970 at build, 0 before
//   50     8    value A (u64), carried unchanged
//   58     4    value B (u32), carried unchanged
//   62     1    value C: the low byte of a u64, carried unchanged
//   63     1    kind: 0 when sent; a datagram with 4 or more here is no beacon
//   64     1    bit 56 of the capability summary S (a GPU is present)
//   65     1    bits 32..39 of S (model count, low 8 bits)
//   66     2    bits 40..55 of S (memory size class in bits 40..42, 0..7)
//   68     4    bits 0..31 of S (0 in every summary the system makes)
//
// S is the node's capability summary word: 0 until an announcement installs
// a capability set. The datagram carries bits 0..56 of S.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "base/duration.h"
#include "base/error.h"

namespace zor::mesh {

inline constexpr size_t kBeaconSize = 72;
using BeaconBytes = std::array<uint8_t, kBeaconSize>;
using OriginBlock = std::array<uint8_t, 32>;

// The highest hop count a receiver still takes.
inline constexpr uint8_t kBeaconMaxHops = 15;
// Kinds below this are beacons; this node sends kind 0.
inline constexpr uint8_t kBeaconKindLimit = 4;

struct Beacon {
  OriginBlock origin{};
  uint64_t sequence = 0;
  uint8_t ttl = 0;
  uint8_t hop_count = 0;
  uint64_t timestamp_us = 0;
  uint64_t value_a = 0;
  uint32_t value_b = 0;
  uint8_t value_c = 0;
  uint8_t kind = 0;
  uint64_t capability_summary = 0;  // bits 0..56 of the origin's summary word

  // The first 8 bytes of the origin block.
  uint64_t origin_node_id() const;

  friend bool operator==(const Beacon&, const Beacon&) = default;
};

// The origin block of a node: its id, little-endian, then 24 zero bytes.
OriginBlock origin_block_for(uint64_t node_id);

// The one encoder and the one parser of the layout above. Parsing takes
// untrusted bytes: anything but exactly 72 bytes, a kind of 4 or more, or
// a hop count above 15 is refused.
BeaconBytes encode_beacon(const Beacon& b);

enum class BeaconRefusal : uint8_t { wrong_length, wrong_kind, too_many_hops };
Result<Beacon, BeaconRefusal> parse_beacon(std::span<const uint8_t> bytes);

// Refused beacon datagrams by reason; any thread may count and read.
class BeaconRefusalCounters {
 public:
  void count(BeaconRefusal r) noexcept { counts_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t get(BeaconRefusal r) const noexcept {
    return counts_[static_cast<size_t>(r)].load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> counts_[3] = {};
};

// BeaconSource: what a node puts in its beacons, and the one sequence
// counter they are numbered by (shared by burst beacons and the ones sent
// beside heartbeats). Every field may be changed while other threads build.
class BeaconSource {
 public:
  BeaconSource(const OriginBlock& origin, uint8_t initial_ttl) : origin_(origin), ttl_(initial_ttl) {}
  BeaconSource(const BeaconSource&) = delete;
  BeaconSource& operator=(const BeaconSource&) = delete;

  void set_value_a(uint64_t v) noexcept { value_a_.store(v, std::memory_order_relaxed); }
  void set_value_b(uint32_t v) noexcept { value_b_.store(v, std::memory_order_relaxed); }
  void set_value_c(uint64_t v) noexcept { value_c_.store(v, std::memory_order_relaxed); }
  // The capability summary word of the node's current capability set.
  void set_capability_summary(uint64_t word) noexcept { summary_.store(word, std::memory_order_relaxed); }

  // A fresh beacon: takes the next sequence number (two concurrent builds
  // never share one) and counts the build. `now_wall_us` is the wall clock
  // in microseconds since 1970 (0 before it).
  BeaconBytes build(uint64_t now_wall_us);
  BeaconBytes build();  // reads the wall clock

  uint64_t built_count() const noexcept { return built_.load(std::memory_order_relaxed); }
  // The sequence number the next beacon will carry.
  uint64_t next_sequence() const noexcept { return sequence_.load(std::memory_order_relaxed); }

 private:
  const OriginBlock origin_;
  const uint8_t ttl_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> value_a_{0};
  std::atomic<uint32_t> value_b_{0};
  std::atomic<uint64_t> value_c_{0};
  std::atomic<uint64_t> summary_{0};
  std::atomic<uint64_t> built_{0};
};

// BeaconDebounce: at most one beacon burst per `interval`. A request within
// the interval of the last burst schedules one delayed burst for when the
// interval has passed; further requests while it is pending are folded into
// it. An interval of Duration::max() disables bursts.
//
// Instants are monotonic nanoseconds passed in by the caller; a clock that
// went backwards counts as no time elapsed.
class BeaconDebounce {
 public:
  enum class Decision : uint8_t { disabled, now, later, skip };
  struct Outcome {
    Decision decision = Decision::disabled;
    Duration delay;         // for `later`: how long to wait before the burst
    unsigned rounds = 0;    // beacon rounds of the burst, 50 ms apart: extra_rounds + 1
  };

  explicit BeaconDebounce(Duration interval) : interval_(interval) {}

  // A burst of `extra_rounds` + 1 rounds is wanted at `now_ns`.
  Outcome request(uint64_t now_ns, uint8_t extra_rounds);
  // The delayed burst starts at `now_ns`: clears the pending mark and
  // records the burst.
  void delayed_burst_started(uint64_t now_ns);

 private:
  const Duration interval_;
  std::mutex mu_;
  std::optional<uint64_t> last_ns_;  // start of the last burst
  bool pending_ = false;
};

}  // namespace zor::mesh
