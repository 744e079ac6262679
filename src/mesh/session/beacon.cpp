#include "mesh/session/beacon.h"

#include <algorithm>

#include "base/endian.h"

namespace zor::mesh {

namespace {

// Byte offsets of the layout in beacon.h.
constexpr size_t kOriginAt = 0, kSequenceAt = 32, kTtlAt = 40, kHopsAt = 41, kTimestampAt = 42, kValueAAt = 50,
                 kValueBAt = 58, kValueCAt = 62, kKindAt = 63, kGpuAt = 64, kModelsAt = 65, kMemoryAt = 66,
                 kLowAt = 68;

}  // namespace

uint64_t Beacon::origin_node_id() const { return load_le<uint64_t>(origin.data()); }

OriginBlock origin_block_for(uint64_t node_id) {
  OriginBlock b{};
  store_le<uint64_t>(b.data(), node_id);
  return b;
}

BeaconBytes encode_beacon(const Beacon& b) {
  BeaconBytes out{};
  uint8_t* p = out.data();
  std::copy(b.origin.begin(), b.origin.end(), p + kOriginAt);
  store_le<uint64_t>(p + kSequenceAt, b.sequence);
  p[kTtlAt] = b.ttl;
  p[kHopsAt] = b.hop_count;
  store_le<uint64_t>(p + kTimestampAt, b.timestamp_us);
  store_le<uint64_t>(p + kValueAAt, b.value_a);
  store_le<uint32_t>(p + kValueBAt, b.value_b);
  p[kValueCAt] = b.value_c;
  p[kKindAt] = b.kind;
  const uint64_t s = b.capability_summary;
  p[kGpuAt] = static_cast<uint8_t>((s >> 56) & 1);
  p[kModelsAt] = static_cast<uint8_t>(s >> 32);
  store_le<uint16_t>(p + kMemoryAt, static_cast<uint16_t>(s >> 40));
  store_le<uint32_t>(p + kLowAt, static_cast<uint32_t>(s));
  return out;
}

Result<Beacon, BeaconRefusal> parse_beacon(std::span<const uint8_t> bytes) {
  if (bytes.size() != kBeaconSize) return Err(BeaconRefusal::wrong_length);
  const uint8_t* p = bytes.data();
  if (p[kKindAt] >= kBeaconKindLimit) return Err(BeaconRefusal::wrong_kind);
  if (p[kHopsAt] > kBeaconMaxHops) return Err(BeaconRefusal::too_many_hops);
  Beacon b;
  std::copy(p + kOriginAt, p + kOriginAt + b.origin.size(), b.origin.begin());
  b.sequence = load_le<uint64_t>(p + kSequenceAt);
  b.ttl = p[kTtlAt];
  b.hop_count = p[kHopsAt];
  b.timestamp_us = load_le<uint64_t>(p + kTimestampAt);
  b.value_a = load_le<uint64_t>(p + kValueAAt);
  b.value_b = load_le<uint32_t>(p + kValueBAt);
  b.value_c = p[kValueCAt];
  b.kind = p[kKindAt];
  // Byte 64 is a flag; only its low bit is bit 56 of the summary.
  b.capability_summary = (static_cast<uint64_t>(p[kGpuAt] & 1) << 56) |
                         (static_cast<uint64_t>(load_le<uint16_t>(p + kMemoryAt)) << 40) |
                         (static_cast<uint64_t>(p[kModelsAt]) << 32) | load_le<uint32_t>(p + kLowAt);
  return b;
}

BeaconBytes BeaconSource::build(uint64_t now_wall_us) {
  Beacon b;
  b.origin = origin_;
  b.sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
  b.ttl = ttl_;
  b.hop_count = 0;
  b.timestamp_us = now_wall_us;
  b.value_a = value_a_.load(std::memory_order_relaxed);
  b.value_b = value_b_.load(std::memory_order_relaxed);
  b.value_c = static_cast<uint8_t>(value_c_.load(std::memory_order_relaxed));
  b.kind = 0;
  b.capability_summary = summary_.load(std::memory_order_relaxed);
  built_.fetch_add(1, std::memory_order_relaxed);
  return encode_beacon(b);
}

BeaconBytes BeaconSource::build() { return build(wall_micros()); }

BeaconDebounce::Outcome BeaconDebounce::request(uint64_t now_ns, uint8_t extra_rounds) {
  const unsigned rounds = unsigned{extra_rounds} + 1;
  if (interval_ == Duration::max()) return Outcome{Decision::disabled, {}, 0};
  const uint64_t interval_ns = interval_.as_nanos_saturating();
  std::lock_guard lock(mu_);
  const uint64_t elapsed = last_ns_ && now_ns > *last_ns_ ? now_ns - *last_ns_ : 0;
  if (!last_ns_ || elapsed >= interval_ns) {
    last_ns_ = now_ns;
    return Outcome{Decision::now, {}, rounds};
  }
  if (pending_) return Outcome{Decision::skip, {}, 0};
  pending_ = true;
  return Outcome{Decision::later, Duration::from_nanos(interval_ns - elapsed), rounds};
}

void BeaconDebounce::delayed_burst_started(uint64_t now_ns) {
  std::lock_guard lock(mu_);
  pending_ = false;
  last_ns_ = now_ns;
}

}  // namespace zor::mesh
