#include "mesh/sensing/wire.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "crypto/blake3.h"

namespace zor::mesh::sensing {

namespace {

using K = CompactError::Kind;
__extension__ using u128 = unsigned __int128;

constexpr const char* kConstraintsContext = "emy.kmuqmsv.fswogwebpfh.o4";
constexpr const char* kInterestIdContext = "mjt.jcfaoxe.tkzxugxy.h5";
constexpr const char* kAttestationContext = "gzn.muaatzt.mnyouljqqpa.ovn.i8";
constexpr const char* kOrgAudienceContext = "nim.aycxfyx.dfy-sllqlawx.n7";

Id32 derive(const char* context, std::span<const uint8_t> material) {
  const auto key = crypto::blake3_derive_key(context, material);
  Id32 out;
  std::memcpy(out.data(), key.data(), out.size());
  return out;
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// A duration as an unsigned 128-bit count of nanoseconds, little-endian. The
// count is exact: seconds up to 2^64 - 1 times 10^9 fit in 128 bits.
void put_nanos128(std::vector<uint8_t>& b, Duration d) {
  const u128 n = static_cast<u128>(d.secs) * Duration::kNanosPerSec + d.nanos;
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
}
void put_span(std::vector<uint8_t>& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
void put_str(std::vector<uint8_t>& b, std::string_view s) {
  b.insert(b.end(), reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}
// Canonical lengths are u32: a text of 4 GiB or more cannot be represented
// and never arrives (messages are at most 4,096 bytes).
void put_text32(std::vector<uint8_t>& b, std::string_view s) {
  put_u32(b, static_cast<uint32_t>(s.size()));
  put_str(b, s);
}
void put_window(std::vector<uint8_t>& b, const std::optional<Duration>& w) {
  b.push_back(w ? 1 : 0);
  put_nanos128(b, w.value_or(Duration{}));
}

}  // namespace

// ---- canonical forms ----

std::vector<uint8_t> sensing_scope_canonical_bytes(const SensingScope& scope) {
  using SK = SensingScope::Kind;
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(scope.kind));
  switch (scope.kind) {
    case SK::Everywhere:
      break;
    case SK::Node:
      put_u64(out, scope.node);
      break;
    case SK::Nodes: {
      std::vector<uint64_t> ids = scope.nodes;
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      put_u32(out, static_cast<uint32_t>(ids.size()));
      for (uint64_t id : ids) put_u64(out, id);
      break;
    }
    case SK::Id32:
      put_span(out, scope.id);
      break;
    case SK::Pairs: {
      auto pairs = scope.pairs;
      std::sort(pairs.begin(), pairs.end());  // by key bytes, then value bytes
      pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
      put_u32(out, static_cast<uint32_t>(pairs.size()));
      for (const auto& [k, v] : pairs) {
        put_text32(out, k);
        put_text32(out, v);
      }
      break;
    }
  }
  return out;
}

bool sensing_scope_eq(const SensingScope& a, const SensingScope& b) {
  return sensing_scope_canonical_bytes(a) == sensing_scope_canonical_bytes(b);
}

std::vector<uint8_t> sensing_constraints_bytes(const SensingConstraints& c) {
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(c.size()));
  for (const auto& [k, v] : c) {  // std::map<std::string> iterates in byte order
    put_text32(out, k);
    put_text32(out, v);
  }
  return out;
}

Id32 sensing_constraints_digest(const SensingConstraints& c) {
  return derive(kConstraintsContext, sensing_constraints_bytes(c));
}

InterestId sensing_interest_id(const SensingInterest& in) {
  std::vector<uint8_t> b;
  put_u64(b, in.name.size());
  put_str(b, in.name);
  const auto constraints = sensing_constraints_bytes(in.constraints);
  put_u64(b, constraints.size());
  put_span(b, constraints);
  put_window(b, in.window_a);
  put_window(b, in.window_b);
  const auto scope = sensing_scope_canonical_bytes(in.scope);
  put_u64(b, scope.size());
  put_span(b, scope);
  b.push_back(static_cast<uint8_t>(in.cardinality.kind));
  put_u16(b, in.cardinality.carries_count() ? in.cardinality.count : 0);
  b.push_back(0);  // reserved
  put_span(b, in.subject);
  return derive(kInterestIdContext, b);
}

Id32 org_audience_digest(const Id32& org_id) { return derive(kOrgAudienceContext, org_id); }

std::array<uint8_t, 192> stamp_org_audience(std::span<const uint8_t, 160> body, const Id32& org_id) {
  std::array<uint8_t, 192> out{};
  const Id32 d = org_audience_digest(org_id);
  std::memcpy(out.data(), d.data(), 32);
  std::memcpy(out.data() + 32, body.data(), 160);
  return out;
}

// ---- attestations ----

std::vector<uint8_t> sensing_attestation_digest_input(const SensingAttestation& a) {
  std::vector<uint8_t> b;
  b.reserve(141 + a.name.size());
  put_span(b, a.interest_id);
  put_u64(b, a.origin);
  put_u64(b, a.epoch);
  put_u64(b, a.name.size());
  put_str(b, a.name);
  put_u64(b, a.revision);
  b.push_back(a.status);
  b.push_back(a.event.tag);
  put_u16(b, a.event.tag == 1 ? a.event.value : 0);
  if (a.window) {
    b.push_back(1);
    put_nanos128(b, *a.window);
  } else {
    b.insert(b.end(), 17, 0);
  }
  put_u64(b, a.sequence);
  put_nanos128(b, a.period);
  put_span(b, a.subject);
  return b;
}

Id32 sensing_attestation_digest(const SensingAttestation& a) {
  return derive(kAttestationContext, sensing_attestation_digest_input(a));
}

std::string SensingSignError::display() const {
  if (kind == Kind::OriginMismatch) {
    return "attestation origin " + std::to_string(attestation_origin) + " is not the keypair's node " +
           std::to_string(keypair_node);
  }
  return "keypair is public-only; signing is not available";
}

Result<SignedSensingAttestation, SensingSignError> sign_sensing_attestation(const identity::EntityKeypair& keypair,
                                                                           const SensingAttestation& a) {
  if (a.origin != keypair.node_id()) {
    SensingSignError e;
    e.kind = SensingSignError::Kind::OriginMismatch;
    e.attestation_origin = a.origin;
    e.keypair_node = keypair.node_id();
    return Err(e);
  }
  const Id32 digest = sensing_attestation_digest(a);
  auto sig = keypair.try_sign(digest);
  if (!sig) {
    SensingSignError e;
    e.kind = SensingSignError::Kind::Keypair;
    e.keypair = sig.error();
    return Err(e);
  }
  SignedSensingAttestation out{a, {}};
  std::memcpy(out.signature.data(), sig->data(), 64);
  return out;
}

bool verify_sensing_attestation(const SignedSensingAttestation& s, const identity::EntityId& signer) {
  if (identity::derive_node_id(signer) != s.body.origin) return false;
  const Id32 digest = sensing_attestation_digest(s.body);
  return identity::verify_entity_signature(signer, digest, std::span<const uint8_t, 64>(s.signature)).has_value();
}

// ---- control message codec ----

namespace {

void write_opt_duration(CompactWriter& w, const std::optional<Duration>& d) {
  w.write_option(d, [](CompactWriter& w2, const Duration& v) {
    w2.write_u64(v.secs);
    w2.write_u32(v.nanos);
  });
}
void write_duration(CompactWriter& w, Duration d) {
  w.write_u64(d.secs);
  w.write_u32(d.nanos);
}

void write_block(CompactWriter& w, const InterestBlock& b) {
  w.write_str(b.name);
  w.write_bytes(b.constraints_bytes);
  w.write_bytes(b.constraints_digest);
  write_opt_duration(w, b.window_a);
  write_opt_duration(w, b.window_b);
  capability::encode_sensing_scope(b.scope, w);
  w.write_tag(static_cast<uint32_t>(b.cardinality.kind));
  if (b.cardinality.carries_count()) w.write_u16(b.cardinality.count);
}

void write_interest(CompactWriter& w, const SensingInterestMsg& m) {
  write_block(w, m.interest);
  w.write_bytes(m.subject);
  write_duration(w, m.interval);
  write_duration(w, m.lease);
  w.write_bytes(m.interest_id);
  w.write_u64(m.subscriber);
}

void write_origin_interest(CompactWriter& w, const OriginInterestMsg& m) {
  w.write_u64(m.origin);
  write_block(w, m.interest);
  w.write_tag(0);  // reserved: the record version, a single variant
  w.write_bytes(m.subject);
  w.write_bytes(m.interest_id);
  write_duration(w, m.interval);
  write_duration(w, m.lease);
}

template <size_t N>
Result<std::array<uint8_t, N>, CompactError> read_fixed(CompactReader& r) {
  const uint64_t n = ZOR_TRY(r.read_len());
  if (n != N) return Err(CompactError::of(K::LengthMismatch, n, N));
  return r.read_array<N>();
}

Result<std::optional<Duration>, CompactError> read_opt_duration(CompactReader& r) {
  const bool present = ZOR_TRY(r.read_option_tag());
  if (!present) return std::optional<Duration>{};
  return std::optional<Duration>(ZOR_TRY(r.read_duration()));
}

Result<InterestBlock, CompactError> read_block(CompactReader& r) {
  InterestBlock b;
  b.name = ZOR_TRY(r.read_string());
  const auto c = ZOR_TRY(r.read_bytes());
  b.constraints_bytes.assign(c.begin(), c.end());
  b.constraints_digest = ZOR_TRY(read_fixed<32>(r));
  b.window_a = ZOR_TRY(read_opt_duration(r));
  b.window_b = ZOR_TRY(read_opt_duration(r));
  size_t one = 1;
  auto scope = ZOR_TRY(capability::decode_sensing_scope(r, one));
  b.scope = std::move(*scope);
  const uint32_t tag = ZOR_TRY(r.read_tag());
  if (tag > 3) return Err(CompactError::unknown_variant(tag));
  b.cardinality.kind = static_cast<SensingCardinality::Kind>(tag);
  if (b.cardinality.carries_count()) b.cardinality.count = ZOR_TRY(r.read_u16());
  return b;
}

Result<SensingInterestMsg, CompactError> read_interest(CompactReader& r) {
  SensingInterestMsg m;
  m.interest = ZOR_TRY(read_block(r));
  m.subject = ZOR_TRY(read_fixed<32>(r));
  m.interval = ZOR_TRY(r.read_duration());
  m.lease = ZOR_TRY(r.read_duration());
  m.interest_id = ZOR_TRY(read_fixed<32>(r));
  m.subscriber = ZOR_TRY(r.read_u64());
  return m;
}

Result<OriginInterestMsg, CompactError> read_origin_interest(CompactReader& r) {
  OriginInterestMsg m;
  m.origin = ZOR_TRY(r.read_u64());
  m.interest = ZOR_TRY(read_block(r));
  const uint32_t version = ZOR_TRY(r.read_tag());
  if (version != 0) return Err(CompactError::unknown_variant(version));
  m.subject = ZOR_TRY(read_fixed<32>(r));
  m.interest_id = ZOR_TRY(read_fixed<32>(r));
  m.interval = ZOR_TRY(r.read_duration());
  m.lease = ZOR_TRY(r.read_duration());
  return m;
}

Result<SensingControl, CompactError> read_control(CompactReader& r) {
  const uint32_t variant = ZOR_TRY(r.read_tag());
  switch (variant) {
    case 0:
      return SensingControl(ZOR_TRY(read_interest(r)));
    case 1:
      return SensingControl(ZOR_TRY(read_origin_interest(r)));
    case 2: {
      CancelMsg c;
      c.interest_id = ZOR_TRY(read_fixed<32>(r));
      const bool present = ZOR_TRY(r.read_option_tag());
      if (present) c.origin = ZOR_TRY(r.read_u64());
      return SensingControl(c);
    }
    case 3: {
      OrgInterestMsg m;
      m.base = ZOR_TRY(read_interest(r));
      m.proof = ZOR_TRY(read_fixed<kOrgAudienceProofSize>(r));
      return SensingControl(std::move(m));
    }
    case 4: {
      OrgOriginInterestMsg m;
      m.base = ZOR_TRY(read_origin_interest(r));
      m.proof = ZOR_TRY(read_fixed<kOrgAudienceProofSize>(r));
      return SensingControl(std::move(m));
    }
    default:
      return Err(CompactError::unknown_variant(variant));
  }
}

Result<std::vector<uint8_t>, SensingEncodeError> bounded(std::vector<uint8_t> out) {
  if (out.size() > kMaxSensingMessage) return Err(SensingEncodeError{SensingEncodeError::Kind::TooLarge, out.size()});
  return out;
}

std::optional<SensingDecodeError> check_size(std::span<const uint8_t> in) {
  if (in.empty()) return SensingDecodeError{SensingDecodeError::Kind::Empty, {}};
  if (in.size() > kMaxSensingMessage) return SensingDecodeError{SensingDecodeError::Kind::TooLarge, {}};
  return std::nullopt;
}

SensingDecodeError compact_fault(CompactError e) { return SensingDecodeError{SensingDecodeError::Kind::Compact, e}; }

}  // namespace

Result<std::vector<uint8_t>, SensingEncodeError> encode_sensing_control(const SensingControl& m) {
  std::vector<uint8_t> out;
  CompactWriter w(out);
  w.write_tag(static_cast<uint32_t>(m.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SensingInterestMsg>) {
          write_interest(w, v);
        } else if constexpr (std::is_same_v<T, OriginInterestMsg>) {
          write_origin_interest(w, v);
        } else if constexpr (std::is_same_v<T, CancelMsg>) {
          w.write_bytes(v.interest_id);
          w.write_option(v.origin, [](CompactWriter& w2, uint64_t o) { w2.write_u64(o); });
        } else if constexpr (std::is_same_v<T, OrgInterestMsg>) {
          write_interest(w, v.base);
          w.write_bytes(v.proof);
        } else {
          write_origin_interest(w, v.base);
          w.write_bytes(v.proof);
        }
      },
      m);
  return bounded(std::move(out));
}

Result<SensingControl, SensingDecodeError> decode_sensing_control(std::span<const uint8_t> in) {
  if (auto e = check_size(in)) return Err(*e);
  CompactReader r(in);
  auto m = read_control(r);
  if (!m) return Err(compact_fault(m.error()));
  if (r.remaining() != 0) return Err(compact_fault(CompactError::of(K::TrailingBytes)));
  return std::move(*m);
}

Result<std::vector<uint8_t>, SensingEncodeError> encode_sensing_attestation(const SignedSensingAttestation& s) {
  const SensingAttestation& a = s.body;
  std::vector<uint8_t> out;
  out.reserve(1);
  CompactWriter w(out);
  w.write_bytes(a.interest_id);
  w.write_u64(a.origin);
  w.write_u64(a.epoch);
  w.write_str(a.name);
  w.write_u64(a.revision);
  w.write_u8(a.status);
  w.write_tag(a.event.tag);
  if (a.event.tag == 1) w.write_u16(a.event.value);
  // The encoder writes whatever the fields hold (nanoseconds included).
  w.write_option_tag(a.window.has_value());
  if (a.window) {
    w.write_u64(a.window->secs);
    w.write_u32(a.window->nanos);
  }
  w.write_u64(a.sequence);
  write_duration(w, a.period);
  w.write_bytes(a.subject);
  w.write_bytes(s.signature);
  return bounded(std::move(out));
}

namespace {
Result<SignedSensingAttestation, CompactError> read_attestation(CompactReader& r) {
  SignedSensingAttestation s;
  SensingAttestation& a = s.body;
  a.interest_id = ZOR_TRY(read_fixed<32>(r));
  a.origin = ZOR_TRY(r.read_u64());
  a.epoch = ZOR_TRY(r.read_u64());
  a.name = ZOR_TRY(r.read_string());
  a.revision = ZOR_TRY(r.read_u64());
  a.status = ZOR_TRY(r.read_u8());
  const uint32_t tag = ZOR_TRY(r.read_tag());
  if (tag > 5) return Err(CompactError::unknown_variant(tag));
  a.event.tag = static_cast<uint8_t>(tag);
  if (tag == 1) a.event.value = ZOR_TRY(r.read_u16());
  a.window = ZOR_TRY(read_opt_duration(r));
  a.sequence = ZOR_TRY(r.read_u64());
  a.period = ZOR_TRY(r.read_duration());
  a.subject = ZOR_TRY(read_fixed<32>(r));
  s.signature = ZOR_TRY(read_fixed<64>(r));
  return s;
}
}  // namespace

Result<SignedSensingAttestation, SensingDecodeError> decode_sensing_attestation(std::span<const uint8_t> in) {
  if (auto e = check_size(in)) return Err(*e);
  CompactReader r(in);
  auto s = read_attestation(r);
  if (!s) return Err(compact_fault(s.error()));
  if (r.remaining() != 0) return Err(compact_fault(CompactError::of(K::TrailingBytes)));
  return std::move(*s);
}

// ---- interest records ----

Result<SensingConstraints, RecordError> parse_sensing_constraints(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxConstraintsBytes) return Err(RecordError::ConstraintsTooLong);
  if (bytes.size() < 4) return Err(RecordError::ConstraintsTruncated);
  size_t pos = 0;
  auto u32 = [&](uint32_t& v) {
    if (bytes.size() - pos < 4) return false;
    v = static_cast<uint32_t>(bytes[pos]) | static_cast<uint32_t>(bytes[pos + 1]) << 8 |
        static_cast<uint32_t>(bytes[pos + 2]) << 16 | static_cast<uint32_t>(bytes[pos + 3]) << 24;
    pos += 4;
    return true;
  };
  auto text = [&](std::string& out) -> std::optional<RecordError> {
    uint32_t n = 0;
    if (!u32(n) || bytes.size() - pos < n) return RecordError::ConstraintsTruncated;
    const auto s = bytes.subspan(pos, n);
    if (!is_valid_utf8(s)) return RecordError::NotUtf8;
    out.assign(reinterpret_cast<const char*>(s.data()), s.size());
    pos += n;
    return std::nullopt;
  };
  uint32_t count = 0;
  u32(count);
  SensingConstraints map;
  std::string prev;
  // The count is read off the wire: nothing is reserved by it, and each
  // entry takes at least 8 bytes, so a large count fails at the first
  // missing length field.
  for (uint32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (auto e = text(key)) return Err(*e);
    if (auto e = text(value)) return Err(*e);
    if (i > 0) {
      if (key < prev) return Err(RecordError::KeyOutOfOrder);
      if (key == prev) return Err(RecordError::KeyRepeated);
    }
    prev = key;
    map.emplace_hint(map.end(), std::move(key), std::move(value));
  }
  if (pos != bytes.size()) return Err(RecordError::ConstraintsTrailing);
  return map;
}

namespace {
struct CarriedInterest {
  const InterestBlock* block;
  const Id32* subject;
  const InterestId* interest_id;
};
std::optional<CarriedInterest> carried(const SensingControl& m) {
  return std::visit(
      [](const auto& v) -> std::optional<CarriedInterest> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CancelMsg>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, SensingInterestMsg> || std::is_same_v<T, OriginInterestMsg>) {
          return CarriedInterest{&v.interest, &v.subject, &v.interest_id};
        } else {
          return CarriedInterest{&v.base.interest, &v.base.subject, &v.base.interest_id};
        }
      },
      m);
}
}  // namespace

Result<SensingInterest, RecordError> build_interest_record(const SensingControl& m, SensingStats& stats) {
  const auto c = carried(m);
  if (!c) return Err(RecordError::NoInterest);
  auto constraints = parse_sensing_constraints(c->block->constraints_bytes);
  if (!constraints) {
    SensingStats::bump(stats.constraints_rejected);
    return Err(constraints.error());
  }
  if (sensing_constraints_digest(*constraints) != c->block->constraints_digest) {
    SensingStats::bump(stats.constraints_rejected);
    SensingStats::bump(stats.messages_rejected);
    return Err(RecordError::ConstraintsDigestMismatch);
  }
  SensingInterest rec;
  rec.name = c->block->name;
  rec.constraints = std::move(*constraints);
  rec.window_a = c->block->window_a;
  rec.window_b = c->block->window_b;
  rec.scope = c->block->scope;
  rec.cardinality = c->block->cardinality;
  rec.subject = *c->subject;
  if (sensing_interest_id(rec) != *c->interest_id) {
    SensingStats::bump(stats.messages_rejected);
    return Err(RecordError::InterestIdMismatch);
  }
  return rec;
}

InterestBlock interest_block_of(const SensingInterest& in) {
  InterestBlock b;
  b.name = in.name;
  b.constraints_bytes = sensing_constraints_bytes(in.constraints);
  b.constraints_digest = sensing_constraints_digest(in.constraints);
  b.window_a = in.window_a;
  b.window_b = in.window_b;
  b.scope = in.scope;
  b.cardinality = in.cardinality;
  return b;
}

namespace {
OriginInterestMsg origin_interest_of(const SensingInterest& in, uint64_t origin, Duration interval, Duration lease) {
  OriginInterestMsg m;
  m.origin = origin;
  m.interest = interest_block_of(in);
  m.subject = in.subject;
  m.interest_id = sensing_interest_id(in);
  m.interval = interval;
  m.lease = lease;
  return m;
}
}  // namespace

SensingControl build_forward_message(const SensingInterest& in, uint64_t origin, Duration interval, Duration lease) {
  return origin_interest_of(in, origin, interval, lease);
}

SensingControl build_attested_forward_message(const SensingInterest& in, uint64_t origin, Duration interval,
                                              Duration lease, const OrgAudienceProofBytes& proof) {
  return OrgOriginInterestMsg{origin_interest_of(in, origin, interval, lease), proof};
}

SensingControl build_cancel_message(const InterestId& id, uint64_t origin) { return CancelMsg{id, origin}; }

}  // namespace zor::mesh::sensing
