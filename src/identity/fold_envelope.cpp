#include "identity/fold_envelope.h"

#include <algorithm>
#include <cstdio>

#include "identity/layout.h"

namespace zor::identity {

namespace {

std::string kind_hex(uint64_t k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04llx", static_cast<unsigned long long>(k));
  return buf;
}

}  // namespace

std::string FoldIngestError::display() const {
  switch (kind) {
    case Kind::WireDecode: return "wire decode failed: " + reason;
    case Kind::SignatureLength:
      return "signature length " + std::to_string(found) + " != expected " + std::to_string(expected);
    case Kind::PlaceholderSignature: return "placeholder (all-zero) signature reached the dispatch path";
    case Kind::SignatureInvalid: return "signature verification failed";
    case Kind::PublisherKeyInvalid: return "publisher public key bytes are not a valid Ed25519 point";
    case Kind::NodeIdMismatch:
      return "envelope node_id " + std::to_string(found) + " does not match publisher node_id " +
             std::to_string(expected);
    case Kind::KindMismatch: return "envelope kind " + kind_hex(found) + " does not match expected " + kind_hex(expected);
    case Kind::ApplyRejected: return "apply rejected: " + reason;
  }
  return {};
}

void encode_fold_header(const FoldEnvelopeHeader& h, CompactWriter& w) {
  w.write_u16(h.kind);
  w.write_u64(h.header1);
  w.write_u64(h.node_id);
  w.write_u64(h.sequence);
  w.write_u64(h.published_at);
  w.write_option(h.optional_value, [](CompactWriter& w2, uint32_t v) { w2.write_u32(v); });
  w.write_u8(h.flags);
}

Result<FoldEnvelopeHeader, CompactError> decode_fold_header(CompactReader& r) {
  FoldEnvelopeHeader h;
  h.kind = ZOR_TRY(r.read_u16());
  h.header1 = ZOR_TRY(r.read_u64());
  h.node_id = ZOR_TRY(r.read_u64());
  h.sequence = ZOR_TRY(r.read_u64());
  h.published_at = ZOR_TRY(r.read_u64());
  h.optional_value = ZOR_TRY(r.read_option([](CompactReader& r2) { return r2.read_u32(); }));
  h.flags = ZOR_TRY(r.read_u8());
  return h;
}

void ReservationCodec::encode(const ReservationRecord& rec, CompactWriter& w) {
  w.write_u64(rec.first);
  if (!rec.pair) {
    w.write_u8(0);
    return;
  }
  w.write_u8(rec.pair->variant);
  w.write_u64(rec.pair->first);
  w.write_u64(rec.pair->second);
}

Result<ReservationRecord, CompactError> ReservationCodec::decode(CompactReader& r) {
  ReservationRecord rec;
  rec.first = ZOR_TRY(r.read_u64());
  const uint8_t tag = ZOR_TRY(r.read_u8());
  if (tag == 0) return rec;
  if (tag > 2) return Err(CompactError::unknown_variant(tag));
  ReservationRecord::Pair p;
  p.variant = tag;
  p.first = ZOR_TRY(r.read_u64());
  p.second = ZOR_TRY(r.read_u64());
  rec.pair = p;
  return rec;
}

void IslandCodec::encode(const IslandRecord& rec, CompactWriter& w) {
  w.write_u64(rec.first);
  w.write_list(rec.numbers, [](CompactWriter& w2, uint32_t v) { w2.write_u32(v); });
  w.write_u64(rec.second);
  w.write_list(rec.texts, [](CompactWriter& w2, const std::string& s) { w2.write_str(s); });
  uint8_t word[4];
  store_le(word, rec.fixed_word);
  w.write_raw(word);
  w.write_u32(rec.last);
}

Result<IslandRecord, CompactError> IslandCodec::decode(CompactReader& r) {
  // read_list refuses a count larger than the bytes left before it reserves
  // anything, and never reserves more than 1 MiB from a count.
  IslandRecord rec;
  rec.first = ZOR_TRY(r.read_u64());
  rec.numbers = ZOR_TRY(r.read_list([](CompactReader& r2) { return r2.read_u32(); }));
  rec.second = ZOR_TRY(r.read_u64());
  rec.texts = ZOR_TRY(r.read_list([](CompactReader& r2) { return r2.read_string(); }));
  const auto word = ZOR_TRY(r.read_array<4>());
  rec.fixed_word = load_le<uint32_t>(word.data());
  rec.last = ZOR_TRY(r.read_u32());
  return rec;
}

Result<void, FoldIngestError> check_fold_envelope(const FoldEnvelopeHeader& header,
                                                  std::span<const uint8_t> signature,
                                                  std::span<const uint8_t> signed_bytes, const EntityId& publisher,
                                                  uint16_t expected_kind) {
  using K = FoldIngestError::Kind;
  if (signature.size() != 64) {
    FoldIngestError e{K::SignatureLength};
    e.found = signature.size();
    e.expected = 64;
    return Err(e);
  }
  if (std::all_of(signature.begin(), signature.end(), [](uint8_t b) { return b == 0; })) {
    return Err(FoldIngestError{K::PlaceholderSignature});
  }
  auto sig = verify_entity_signature(publisher, signed_bytes, signature.first<64>());
  if (!sig) {
    return Err(FoldIngestError{sig.error().kind == EntityError::Kind::InvalidPublicKey ? K::PublisherKeyInvalid
                                                                                       : K::SignatureInvalid});
  }
  const uint64_t derived = derive_node_id(publisher);
  if (header.node_id != derived) {
    FoldIngestError e{K::NodeIdMismatch};
    e.found = header.node_id;
    e.expected = derived;
    return Err(e);
  }
  if (header.kind != expected_kind) {
    FoldIngestError e{K::KindMismatch};
    e.found = header.kind;
    e.expected = expected_kind;
    return Err(e);
  }
  return {};
}

}  // namespace zor::identity
