#include "vopex/snapshot.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "platform/fatal.h"

namespace zor::vopex {

namespace {

constexpr uint8_t kMagic[4] = {'C', 'D', 'S', '1'};
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

// Reads forward through the input; every read is bounds-checked by the
// caller's length tests first.
struct Cursor {
  std::span<const uint8_t> in;
  size_t pos = 0;
  size_t left() const { return in.size() - pos; }
  uint64_t u64() {
    const uint64_t v = load_le<uint64_t>(in.data() + pos);
    pos += 8;
    return v;
  }
  uint32_t u32() {
    const uint32_t v = load_le<uint32_t>(in.data() + pos);
    pos += 4;
    return v;
  }
  std::span<const uint8_t> take(size_t n) {
    auto s = in.subspan(pos, n);
    pos += n;
    return s;
  }
};

void put(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  store_le<T>(b, v);
  put(out, b);
}

}  // namespace

std::string SnapshotError::display() const {
  return "snapshot exceeds wire-format cap (state_len=" + std::to_string(state_len) +
         ", bindings_len=" + std::to_string(bindings_len) + ", max=u32::MAX)";
}

std::string SnapshotError::debug() const {
  return "ExceedsWireFormat { state_len: " + std::to_string(state_len) + ", bindings_len: " + std::to_string(bindings_len) + " }";
}

Result<std::vector<uint8_t>, SnapshotError> StateSnapshot::try_to_bytes() const {
  if (state.size() > kU32Max || bindings.size() > kU32Max) return Err(SnapshotError{state.size(), bindings.size()});
  std::vector<uint8_t> out;
  out.reserve(snapshot_wire_len(state.size(), bindings.size(), identity_envelope.has_value()));
  put(out, kMagic);
  out.push_back(kSnapshotVersion);
  put(out, entity_id.bytes);
  put_le<uint64_t>(out, through_seq);
  put_le<uint64_t>(out, head_link.origin_hash);
  put_le<uint64_t>(out, head_link.horizon_encoded);
  put_le<uint64_t>(out, head_link.sequence);
  put_le<uint64_t>(out, head_link.parent_hash);
  put_le<uint64_t>(out, created_at_ns);
  put_le<uint32_t>(out, static_cast<uint32_t>(state.size()));
  put(out, state.span());
  put_le<uint32_t>(out, static_cast<uint32_t>(bindings.size()));
  put(out, bindings.span());
  if (identity_envelope) {
    out.push_back(1);
    put(out, identity_envelope->to_bytes());  // its version byte, then 208 bytes
  } else {
    out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> StateSnapshot::to_bytes() const {
  auto r = try_to_bytes();
  if (!r) platform::fatal("snapshot", r.error().display());
  return std::move(*r);
}

std::optional<StateSnapshot> StateSnapshot::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) return std::nullopt;
  if (bytes.size() < 5 || bytes[4] != kSnapshotVersion) return std::nullopt;
  if (bytes.size() < kSnapshotFixedLen) return std::nullopt;
  Cursor c{bytes, 5};
  StateSnapshot s;
  std::copy_n(bytes.data() + 5, 32, s.entity_id.bytes.begin());
  c.pos = 37;
  s.through_seq = c.u64();
  s.head_link.origin_hash = c.u64();
  s.head_link.horizon_encoded = c.u64();
  s.head_link.sequence = c.u64();
  s.head_link.parent_hash = c.u64();
  s.created_at_ns = c.u64();
  const uint32_t state_len = c.u32();
  if (state_len > c.left()) return std::nullopt;
  const auto state = c.take(state_len);
  if (c.left() < 4) return std::nullopt;
  const uint32_t bindings_len = c.u32();
  if (bindings_len > c.left()) return std::nullopt;
  const auto bindings = c.take(bindings_len);
  if (c.left() < 1) return std::nullopt;
  const uint8_t flag = c.take(1)[0];
  if (flag > 1) return std::nullopt;
  if (flag == 1) {
    if (c.left() < identity::kEnvelopeLen) return std::nullopt;
    auto env = identity::IdentityEnvelope::from_bytes(c.take(identity::kEnvelopeLen).first<identity::kEnvelopeLen>());
    if (!env) return std::nullopt;  // envelope version byte not 1
    s.identity_envelope = std::move(*env);
  }
  if (c.left() != 0) return std::nullopt;
  if (s.through_seq != s.head_link.sequence) return std::nullopt;
  if (s.head_link.origin_hash != identity::derive_origin_hash(s.entity_id)) return std::nullopt;
  // Copied only once the whole record is known good.
  s.state = Bytes::copy_from(state);
  s.bindings = Bytes::copy_from(bindings);
  return s;
}

bool operator==(const StateSnapshot& a, const StateSnapshot& b) {
  return a.entity_id == b.entity_id && a.through_seq == b.through_seq && a.head_link == b.head_link &&
         a.created_at_ns == b.created_at_ns && std::ranges::equal(a.state.span(), b.state.span()) &&
         std::ranges::equal(a.bindings.span(), b.bindings.span()) && a.identity_envelope == b.identity_envelope &&
         a.horizon == b.horizon && a.horizon_advances == b.horizon_advances;
}

}  // namespace zor::vopex
