#include "mesh/dispatch/migration_message.h"

#include <cstdio>
#include <limits>

#include "base/endian.h"
#include "base/utf8.h"

namespace zor::mesh {

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

// "0x" and lower-case hex digits without leading zeros.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::unexpected<MigrationError> fail(std::string text) { return Err(MigrationError::state_failed(std::move(text))); }

// The minimum length and truncation text of each type, by type byte.
struct Fixed {
  size_t min_len;
  std::string_view truncated;
};
constexpr std::array<Fixed, 10> kFixed{{
    {17, "truncated TakeSnapshot"},
    {29, "truncated SnapshotReady"},
    {17, "truncated RestoreComplete"},
    {49, "truncated ReplayComplete"},
    {17, "truncated CutoverNotify"},
    {9, "truncated CleanupComplete"},
    {11, "truncated MigrationFailed header"},
    {13, "truncated BufferedEvents"},
    {9, "truncated ActivateTarget"},
    {17, "truncated ActivateAck"},
}};

constexpr size_t kCausalLinkLen = 32;

CausalLink read_link(const uint8_t* p) noexcept {
  return {load_le<uint64_t>(p), load_le<uint64_t>(p + 8), load_le<uint64_t>(p + 16), load_le<uint64_t>(p + 24)};
}

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  template <class T>
  void le(T v) {
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    store_le(out_.data() + at, v);
  }
  void raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void link(const CausalLink& l) {
    le(l.origin_hash);
    le(l.horizon_encoded);
    le(l.sequence);
    le(l.parent_hash);
  }
  Bytes finish() { return Bytes::from_vector(std::move(out_)); }

 private:
  std::vector<uint8_t> out_;
};

Result<void, MigrationError> check_u32_len(std::string_view label, size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    return fail(std::string(label) + " length " + dec(n) + " exceeds u32::MAX");
  }
  return {};
}

Result<MigrationFailureReason, MigrationError> decode_reason(std::span<const uint8_t> b) {
  const uint16_t code = load_le<uint16_t>(b.data() + 9);
  if (code > 6) return fail("unknown MigrationFailureReason code " + dec(code));
  MigrationFailureReason r;
  r.code = static_cast<MigrationFailureReason::Code>(code);
  size_t pos = 11;
  switch (r.code) {
    case MigrationFailureReason::Code::StateFailed:
      r.text = ZOR_TRY(read_len_prefixed_string(b, pos, "StateFailed message"));
      break;
    case MigrationFailureReason::Code::IdentityTransportFailed:
      r.text = ZOR_TRY(read_len_prefixed_string(b, pos, "IdentityTransportFailed message"));
      break;
    case MigrationFailureReason::Code::NotReadyTimeout:
      if (b.size() < 12) return fail("truncated NotReadyTimeout attempts field");
      r.attempts = b[11];
      break;
    default:
      break;
  }
  return r;
}

Result<BufferedEvents, MigrationError> decode_buffered(std::span<const uint8_t> b, uint64_t origin) {
  const uint32_t count = load_le<uint32_t>(b.data() + 9);
  const size_t remaining = b.size() - 13;
  const size_t max_possible = remaining / MIN_BUFFERED_EVENT_SIZE;
  if (count > max_possible || count > MAX_BUFFERED_EVENTS) {
    return fail("BufferedEvents: count " + dec(count) + " exceeds bound (remaining=" + dec(remaining) +
                ", min_event_size=" + dec(MIN_BUFFERED_EVENT_SIZE) + ", max_possible=" + dec(max_possible) +
                ", hard_cap=" + dec(MAX_BUFFERED_EVENTS) + ")");
  }
  BufferedEvents out{origin, {}};
  // Bounded by the bytes present: count <= remaining / 44.
  out.events.reserve(count);
  size_t pos = 13;
  for (uint32_t i = 0; i < count; ++i) {
    if (b.size() - pos < kCausalLinkLen + 4) return fail("truncated buffered event");
    CausalEvent e;
    e.link = read_link(b.data() + pos);
    const uint32_t len = load_le<uint32_t>(b.data() + pos + kCausalLinkLen);
    pos += kCausalLinkLen + 4;
    if (len > MAX_BUFFERED_EVENT_PAYLOAD) {
      return fail("buffered event payload " + dec(len) + " exceeds per-event cap " + dec(MAX_BUFFERED_EVENT_PAYLOAD));
    }
    if (b.size() - pos < size_t{len} + 8) return fail("truncated event payload");
    if (len > 0) e.payload = Bytes::copy_from(b.subspan(pos, len));
    pos += len;
    e.received_at = load_le<uint64_t>(b.data() + pos);
    pos += 8;
    out.events.push_back(std::move(e));
  }
  return out;
}

Result<SnapshotReady, MigrationError> decode_snapshot_ready(std::span<const uint8_t> b) {
  SnapshotReady s;
  s.daemon_origin = load_le<uint64_t>(b.data() + 1);
  s.seq_through = load_le<uint64_t>(b.data() + 9);
  s.chunk_index = load_le<uint32_t>(b.data() + 17);
  s.total_chunks = load_le<uint32_t>(b.data() + 21);
  const uint32_t len = load_le<uint32_t>(b.data() + 25);
  if (s.total_chunks == 0) return fail("SnapshotReady: total_chunks must be >= 1");
  if (s.total_chunks > MAX_TOTAL_CHUNKS) {
    return fail("SnapshotReady: total_chunks " + dec(s.total_chunks) + " exceeds MAX_TOTAL_CHUNKS (" +
                dec(MAX_TOTAL_CHUNKS) + ")");
  }
  if (s.chunk_index >= s.total_chunks) {
    return fail("SnapshotReady: chunk_index " + dec(s.chunk_index) + " out of range for total_chunks " +
                dec(s.total_chunks));
  }
  if (len > MAX_SNAPSHOT_CHUNK_SIZE) {
    return fail("SnapshotReady: chunk len " + dec(len) + " exceeds MAX_SNAPSHOT_CHUNK_SIZE (" +
                dec(MAX_SNAPSHOT_CHUNK_SIZE) + ")");
  }
  if (b.size() - 29 < len) return fail("truncated snapshot payload");
  s.snapshot_bytes = Bytes::copy_from(b.subspan(29, len));
  return s;
}

}  // namespace

std::string_view migration_phase_name(MigrationPhase p) noexcept {
  switch (p) {
    case MigrationPhase::Snapshot: return "Snapshot";
    case MigrationPhase::Transfer: return "Transfer";
    case MigrationPhase::Restore: return "Restore";
    case MigrationPhase::Replay: return "Replay";
    case MigrationPhase::Cutover: return "Cutover";
    case MigrationPhase::Complete: return "Complete";
  }
  return "Unknown";
}

const std::string* MigrationError::state_failed_text() const noexcept {
  const auto* s = std::get_if<StateFailed>(&v);
  return s ? &s->text : nullptr;
}

std::string MigrationError::display() const {
  struct Show {
    std::string operator()(const DaemonNotFound& e) const { return "daemon " + hex(e.origin) + " not found"; }
    std::string operator()(const TargetUnavailable& e) const { return "target node " + hex(e.node) + " unavailable"; }
    std::string operator()(const NoTargetAvailable&) const {
      return "no candidate node satisfies the daemon's capability requirements";
    }
    std::string operator()(const StateFailed& e) const { return "state operation failed: " + e.text; }
    std::string operator()(const AlreadyMigrating& e) const {
      return "daemon " + hex(e.origin) + " already migrating";
    }
    std::string operator()(const WrongPhase& e) const {
      return "wrong migration phase: expected " + std::string(migration_phase_name(e.expected)) + ", got " +
             std::string(migration_phase_name(e.got));
    }
    std::string operator()(const SnapshotTooLarge& e) const {
      return "snapshot too large: " + dec(e.size) + " bytes exceeds max " + dec(e.max) + " bytes";
    }
    std::string operator()(const BufferFull& e) const {
      return "migration buffer full: " + dec(e.events) + " events / " + dec(e.bytes) + " bytes";
    }
    std::string operator()(const WrongPeer& e) const {
      return "migration " + hex(e.daemon_origin) + ": peer " + hex(e.from) + " not the recorded principal " +
             hex(e.expected);
    }
  };
  return std::visit(Show{}, v);
}

std::string MigrationFailureReason::display() const {
  switch (code) {
    case Code::NotReady: return "target runtime not ready yet";
    case Code::FactoryNotFound: return "no factory registered on target for this daemon";
    case Code::ComputeNotSupported: return "target does not run a compute runtime";
    case Code::StateFailed: return "state failed: " + text;
    case Code::AlreadyMigrating: return "daemon is already migrating";
    case Code::IdentityTransportFailed: return "identity envelope transport failed: " + text;
    case Code::NotReadyTimeout: return "source gave up after " + dec(attempts) + " NotReady retries";
  }
  return "unknown failure reason";
}

uint64_t MigrationMessage::daemon_origin() const noexcept {
  return std::visit([](const auto& m) { return m.daemon_origin; }, v);
}

Result<std::string, MigrationError> read_len_prefixed_string(std::span<const uint8_t> bytes, size_t& pos,
                                                             std::string_view label) {
  const size_t left = pos <= bytes.size() ? bytes.size() - pos : 0;
  if (left < 2) return fail("truncated " + std::string(label) + " length prefix");
  const uint16_t len = load_le<uint16_t>(bytes.data() + pos);
  if (left - 2 < len) return fail("truncated " + std::string(label) + " body");
  const auto body = bytes.subspan(pos + 2, len);
  if (const auto fault = find_utf8_fault(body)) {
    return fail(std::string(label) + " is not valid UTF-8: " + utf8_fault_text(*fault));
  }
  pos += 2 + size_t{len};
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

Result<MigrationMessage, MigrationError> MigrationMessage::decode(std::span<const uint8_t> b) {
  if (b.empty()) return fail("empty message");
  const uint8_t type = b[0];
  if (type >= kFixed.size()) return fail("unknown message type: " + dec(type));
  if (b.size() < kFixed[type].min_len) return fail(std::string(kFixed[type].truncated));
  const uint64_t origin = load_le<uint64_t>(b.data() + 1);
  auto u64_at = [&](size_t off) { return load_le<uint64_t>(b.data() + off); };
  switch (type) {
    case 0: return MigrationMessage{TakeSnapshot{origin, u64_at(9)}};
    case 1: return MigrationMessage{ZOR_TRY(decode_snapshot_ready(b))};
    case 2: return MigrationMessage{RestoreComplete{origin, u64_at(9)}};
    case 3: return MigrationMessage{ReplayComplete{origin, u64_at(9), read_link(b.data() + 17)}};
    case 4: return MigrationMessage{CutoverNotify{origin, u64_at(9)}};
    case 5: return MigrationMessage{CleanupComplete{origin}};
    case 6: return MigrationMessage{MigrationFailed{origin, ZOR_TRY(decode_reason(b))}};
    case 7: return MigrationMessage{ZOR_TRY(decode_buffered(b, origin))};
    case 8: return MigrationMessage{ActivateTarget{origin}};
    default: return MigrationMessage{ActivateAck{origin, u64_at(9)}};
  }
}

Result<Bytes, MigrationError> MigrationMessage::encode() const {
  Writer w;
  w.u8(type());
  w.le(daemon_origin());
  struct Body {
    Writer& w;
    Result<void, MigrationError> operator()(const TakeSnapshot& m) { w.le(m.target_node); return {}; }
    Result<void, MigrationError> operator()(const SnapshotReady& m) {
      ZOR_TRY(check_u32_len("snapshot_bytes", m.snapshot_bytes.size()));
      w.le(m.seq_through);
      w.le(m.chunk_index);
      w.le(m.total_chunks);
      w.le(static_cast<uint32_t>(m.snapshot_bytes.size()));
      w.raw(m.snapshot_bytes.span());
      return {};
    }
    Result<void, MigrationError> operator()(const RestoreComplete& m) { w.le(m.restored_seq); return {}; }
    Result<void, MigrationError> operator()(const ReplayComplete& m) {
      w.le(m.replayed_seq);
      w.link(m.target_head);
      return {};
    }
    Result<void, MigrationError> operator()(const CutoverNotify& m) { w.le(m.target_node); return {}; }
    Result<void, MigrationError> operator()(const CleanupComplete&) { return {}; }
    Result<void, MigrationError> operator()(const MigrationFailed& m) {
      w.le(static_cast<uint16_t>(m.reason.code));
      switch (m.reason.code) {
        case MigrationFailureReason::Code::StateFailed:
        case MigrationFailureReason::Code::IdentityTransportFailed:
          if (m.reason.text.size() > std::numeric_limits<uint16_t>::max()) {
            return fail("failure reason message length " + dec(m.reason.text.size()) + " exceeds u16::MAX");
          }
          w.le(static_cast<uint16_t>(m.reason.text.size()));
          w.raw({reinterpret_cast<const uint8_t*>(m.reason.text.data()), m.reason.text.size()});
          break;
        case MigrationFailureReason::Code::NotReadyTimeout:
          w.u8(m.reason.attempts);
          break;
        default:
          break;
      }
      return {};
    }
    Result<void, MigrationError> operator()(const BufferedEvents& m) {
      ZOR_TRY(check_u32_len("events", m.events.size()));
      w.le(static_cast<uint32_t>(m.events.size()));
      for (const auto& e : m.events) {
        ZOR_TRY(check_u32_len("event payload", e.payload.size()));
        w.link(e.link);
        w.le(static_cast<uint32_t>(e.payload.size()));
        w.raw(e.payload.span());
        w.le(e.received_at);
      }
      return {};
    }
    Result<void, MigrationError> operator()(const ActivateTarget&) { return {}; }
    Result<void, MigrationError> operator()(const ActivateAck& m) { w.le(m.replayed_seq); return {}; }
  };
  ZOR_TRY(std::visit(Body{w}, v));
  return w.finish();
}

}  // namespace zor::mesh
