#include "mesh/dispatch/replication_record.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/utf8.h"

namespace zor::mesh {

namespace {

constexpr size_t kMinLen20 = 55;
constexpr size_t kMinLen21 = 63;
constexpr size_t kMinLen22 = 52;
constexpr size_t kMinLen23 = 62;
constexpr size_t kEntryHeadLen = 12;  // key u64, length u32

// Writes a record body after its 35-byte head.
struct Out {
  std::vector<uint8_t> bytes;
  template <class T>
  void put(T v) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    store_le(bytes.data() + at, v);
  }
  void raw(std::span<const uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }

  void operator()(const ReplicationRecord20& r) {
    put(r.a);
    put(r.b);
    put(r.c);
    if (r.mode != 0) put(r.mode);
  }
  void operator()(const ReplicationRecord21& r) {
    put(r.a);
    put(r.b);
    put(r.c);
    put(static_cast<uint32_t>(r.entries.size()));
    for (const auto& en : r.entries) {
      put(en.key);
      put(static_cast<uint32_t>(en.payload.size()));
      raw(en.payload.span());
    }
  }
  void operator()(const ReplicationRecord22& r) {
    put(r.a);
    put(r.status);
    put(r.b);
  }
  void operator()(const ReplicationRecord23& r) {
    put(r.a);
    put(r.code);
    raw(r.opaque);
    put(static_cast<uint16_t>(r.text.size()));
    raw({reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size()});
  }
};

}  // namespace

std::string_view replication_refusal_name(ReplicationRefusal r) noexcept {
  switch (r) {
    case ReplicationRefusal::too_short: return "too_short";
    case ReplicationRefusal::unknown_kind: return "unknown_kind";
    case ReplicationRefusal::wrong_code: return "wrong_code";
    case ReplicationRefusal::truncated: return "truncated";
    case ReplicationRefusal::bad_status: return "bad_status";
    case ReplicationRefusal::bad_code: return "bad_code";
    case ReplicationRefusal::text_not_utf8: return "text_not_utf8";
  }
  return "unknown";
}

Result<ReplicationRecord, ReplicationRefusal> decode_replication_record(std::span<const uint8_t> e,
                                                                      uint64_t sender_node_id) {
  if (e.size() < 3) return Err(ReplicationRefusal::too_short);
  const uint8_t kind = e[2];
  if (kind < 0x20 || kind > 0x23) return Err(ReplicationRefusal::unknown_kind);
  if (load_le<uint16_t>(e.data()) != REPLICATION_RECORD_CODE) return Err(ReplicationRefusal::wrong_code);
  constexpr size_t kMin[] = {kMinLen20, kMinLen21, kMinLen22, kMinLen23};
  if (e.size() < kMin[kind - 0x20]) return Err(ReplicationRefusal::truncated);

  ReplicationRecord rec;
  rec.sender_node_id = sender_node_id;
  std::memcpy(rec.channel_id.data(), e.data() + 3, rec.channel_id.size());
  auto u64_at = [&](size_t off) { return load_le<uint64_t>(e.data() + off); };

  switch (kind) {
    case 0x20: {
      ReplicationRecord20 r{u64_at(35), load_le<uint32_t>(e.data() + 43), u64_at(47), 0};
      if (e.size() > kMinLen20 && (e[55] == 1 || e[55] == 2)) r.mode = e[55];
      rec.body = r;
      break;
    }
    case 0x21: {
      ReplicationRecord21 r{u64_at(35), u64_at(43), u64_at(51), {}};
      const uint32_t n = load_le<uint32_t>(e.data() + 59);
      size_t pos = kMinLen21;
      // No entry takes fewer than 12 bytes, so the bytes present bound the
      // room worth reserving whatever count the record claims.
      r.entries.reserve(std::min<size_t>(n, (e.size() - pos) / kEntryHeadLen));
      for (uint32_t i = 0; i < n; ++i) {
        if (e.size() - pos < kEntryHeadLen) return Err(ReplicationRefusal::truncated);
        const uint64_t key = u64_at(pos);
        const uint32_t len = load_le<uint32_t>(e.data() + pos + 8);
        pos += kEntryHeadLen;
        if (e.size() - pos < len) return Err(ReplicationRefusal::truncated);
        r.entries.push_back({key, Bytes::copy_from(e.subspan(pos, len))});
        pos += len;
      }
      rec.body = std::move(r);
      break;
    }
    case 0x22: {
      const uint8_t status = e[43];
      if (status > 3) return Err(ReplicationRefusal::bad_status);
      rec.body = ReplicationRecord22{u64_at(35), status, u64_at(44)};
      break;
    }
    default: {
      ReplicationRecord23 r;
      r.a = u64_at(35);
      r.code = e[43];
      if (r.code < 1 || r.code > 4) return Err(ReplicationRefusal::bad_code);
      std::memcpy(r.opaque.data(), e.data() + 44, r.opaque.size());
      const uint16_t t = load_le<uint16_t>(e.data() + 60);
      if (e.size() - kMinLen23 < t) return Err(ReplicationRefusal::truncated);
      const auto text = e.subspan(kMinLen23, t);
      if (!is_valid_utf8(text)) return Err(ReplicationRefusal::text_not_utf8);
      r.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
      rec.body = std::move(r);
      break;
    }
  }
  return rec;
}

Bytes encode_replication_record(const ReplicationRecord& record) {
  Out out;
  out.bytes.resize(REPLICATION_RECORD_HEAD_LEN);
  store_le(out.bytes.data(), REPLICATION_RECORD_CODE);
  out.bytes[2] = record.record_kind();
  std::memcpy(out.bytes.data() + 3, record.channel_id.data(), record.channel_id.size());
  std::visit(out, record.body);
  return Bytes::from_vector(std::move(out.bytes));
}

}  // namespace zor::mesh
