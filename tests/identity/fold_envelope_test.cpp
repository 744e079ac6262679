#include "identity/fold_envelope.h"

#include <gtest/gtest.h>

#include "test_keys.h"

namespace zor::identity {
namespace fold_envelope_test {

using namespace testing;
using FK = FoldIngestError::Kind;

FoldEnvelopeHeader header_for(const EntityKeypair& publisher, uint16_t kind) {
  FoldEnvelopeHeader h;
  h.kind = kind;
  h.node_id = publisher.node_id();
  h.sequence = 300;
  h.published_at = 1700000000000000ull;
  return h;
}

TEST(FoldEnvelope, SignedBytesGolden) {
  FoldEnvelopeHeader h;
  h.kind = 3;
  h.header1 = 0;
  h.node_id = 1;
  h.sequence = 300;
  h.published_at = 5;
  h.flags = 0;
  ReservationRecord rec{7, std::nullopt};
  std::vector<uint8_t> out{0xaa};
  append_fold_signed_bytes<ReservationCodec>(h, rec, out);
  // aa (already there) | kind 03 | header1 00 | node 01 | sequence ac02 |
  // published 05 | option 00 | flags 00 | record: 07, pair tag 00
  EXPECT_EQ(hex_encode(out), "aa" "03" "00" "01" "ac02" "05" "00" "00" "07" "00");

  h.kind = 300;
  h.optional_value = 0x80;
  rec.pair = ReservationRecord::Pair{2, 1, 128};
  out.clear();
  append_fold_signed_bytes<ReservationCodec>(h, rec, out);
  EXPECT_EQ(hex_encode(out), "ac02" "00" "01" "ac02" "05" "018001" "00" "07" "02" "01" "8001");
}

TEST(FoldEnvelope, IslandRecordGolden) {
  IslandRecord rec;
  rec.first = 1;
  rec.numbers = {2, 300};
  rec.second = 4;
  rec.texts = {"ab", ""};
  rec.fixed_word = 0x01020304;
  rec.last = 5;
  std::vector<uint8_t> out;
  CompactWriter w(out);
  IslandCodec::encode(rec, w);
  EXPECT_EQ(hex_encode(out), "01" "02" "02" "ac02" "04" "02" "02" "6162" "00" "04030201" "05");
  CompactReader r(out);
  EXPECT_EQ(IslandCodec::decode(r).value(), rec);
  EXPECT_TRUE(r.at_end());
}

TEST(FoldEnvelope, RoundTripThroughTheHandler) {
  auto publisher = keypair_a();
  IslandRecord rec{9, {1, 2}, 3, {"x"}, 7, 8};
  auto bytes = encode_signed_fold_envelope<IslandCodec>(header_for(publisher, kFoldKindIsland), rec, publisher);
  std::vector<IslandRecord> applied;
  VerifiedFoldHandler<CoreFoldPayloads, IslandCodec> handler(
      kIslandFoldPrefix, [&](const FoldEnvelopeHeader&, const IslandRecord& payload) {
    applied.push_back(payload);
    return Result<uint8_t, std::string>(2);
  });
  EXPECT_EQ(handler.kind(), kFoldKindIsland);
  auto r = handler.ingest(bytes, publisher.entity_id());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 2);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], rec);
  EXPECT_EQ(handler.stats()->name_prefix, "fold:island:");
  EXPECT_EQ(handler.stats()->kind, kFoldKindIsland);
  EXPECT_EQ(handler.stats()->applied, 1u);
}

// Re-signs arbitrary unsigned bytes followed by a signature byte string.
std::vector<uint8_t> with_signature(std::vector<uint8_t> body, std::span<const uint8_t> sig) {
  CompactWriter(body).write_bytes(sig);
  return body;
}

// The error order of ingest, one row per way an envelope can be wrong.
TEST(FoldEnvelope, IngestErrorTable) {
  auto publisher = keypair_a();
  auto other = keypair_b();
  const ReservationRecord rec{7, ReservationRecord::Pair{1, 2, 3}};
  auto signed_by = [&](const EntityKeypair& kp, FoldEnvelopeHeader h) {
    return encode_signed_fold_envelope<ReservationCodec>(h, rec, kp);
  };
  auto body = [&](FoldEnvelopeHeader h) {
    std::vector<uint8_t> b;
    append_fold_signed_bytes<ReservationCodec>(h, rec, b);
    return b;
  };
  const auto h = header_for(publisher, kFoldKindReservation);
  auto good = signed_by(publisher, h);

  auto truncated = good;
  truncated.resize(truncated.size() - 1);
  auto bad_option = body(h);
  bad_option[1 + 1 + varint_size(h.node_id) + 2 + varint_size(h.published_at)] = 2;  // the option tag
  auto zero_sig = with_signature(body(h), std::array<uint8_t, 64>{});
  auto short_sig = with_signature(body(h), std::array<uint8_t, 63>{1});
  auto wrong_node = h;
  wrong_node.node_id ^= 1;
  auto island_kind = h;
  island_kind.kind = kFoldKindIsland;
  // A kind whose third varint byte is above 3 does not fit a u16.
  std::vector<uint8_t> wide_kind = {0xff, 0xff, 0x04};
  auto rest = good;
  rest.erase(rest.begin());
  wide_kind.insert(wide_kind.end(), rest.begin(), rest.end());
  auto bad_pair_tag = body(h);
  bad_pair_tag[bad_pair_tag.size() - 3] = 3;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    EntityId publisher;
    FK want;
    std::string text;
  };
  const uint64_t derived = publisher.node_id();
  const Case cases[] = {
      {"truncated", truncated, publisher.entity_id(), FK::WireDecode, "wire decode failed: unexpected end of input"},
      {"empty", {}, publisher.entity_id(), FK::WireDecode, "wire decode failed: unexpected end of input"},
      {"option tag 2", with_signature(bad_option, std::array<uint8_t, 64>{1}), publisher.entity_id(), FK::WireDecode,
       "wire decode failed: invalid option tag 2"},
      {"kind wider than u16", wide_kind, publisher.entity_id(), FK::WireDecode, "wire decode failed: varint overflow"},
      {"kind no fold knows", signed_by(publisher, header_for(publisher, 2)), publisher.entity_id(), FK::WireDecode,
       "wire decode failed: unknown variant 2"},
      {"pair tag 3", with_signature(bad_pair_tag, std::array<uint8_t, 64>{1}), publisher.entity_id(), FK::WireDecode,
       "wire decode failed: unknown variant 3"},
      {"63-byte signature", short_sig, publisher.entity_id(), FK::SignatureLength, "signature length 63 != expected 64"},
      {"all-zero signature", zero_sig, not_a_point(), FK::PlaceholderSignature,
       "placeholder (all-zero) signature reached the dispatch path"},
      {"publisher not a point", good, not_a_point(), FK::PublisherKeyInvalid,
       "publisher public key bytes are not a valid Ed25519 point"},
      {"signed by another key", signed_by(other, h), publisher.entity_id(), FK::SignatureInvalid,
       "signature verification failed"},
      {"node id not the publisher's", signed_by(publisher, wrong_node), publisher.entity_id(), FK::NodeIdMismatch,
       "envelope node_id " + std::to_string(derived ^ 1) + " does not match publisher node_id " +
           std::to_string(derived)},
      {"envelope of another fold",
       encode_signed_fold_envelope<IslandCodec>(island_kind, IslandRecord{}, publisher), publisher.entity_id(),
       FK::KindMismatch,
       "envelope kind 0x0004 does not match expected 0x0003"},
  };
  int applies = 0;
  VerifiedFoldHandler<CoreFoldPayloads, ReservationCodec> handler(kReservationFoldPrefix, [&](const auto&, const auto&) {
    ++applies;
    return Result<uint8_t, std::string>(Err(std::string("stale sequence")));
  });
  for (const auto& c : cases) {
    auto r = handler.ingest(c.bytes, c.publisher);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
  EXPECT_EQ(applies, 0);  // no failing envelope reaches the fold

  auto r = handler.ingest(good, publisher.entity_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "apply rejected: stale sequence");
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(handler.stats()->refused, std::size(cases) + 1);
}

TEST(FoldEnvelope, ReservationEnvelopeToIslandHandler) {
  auto publisher = keypair_a();
  const auto bytes = encode_signed_fold_envelope<ReservationCodec>(header_for(publisher, kFoldKindReservation),
                                                                    ReservationRecord{1, std::nullopt}, publisher);
  // The payload is decoded by the envelope's own kind, so the envelope
  // decodes and verifies; the island handler then refuses the kind.
  int applies = 0;
  VerifiedFoldHandler<CoreFoldPayloads, IslandCodec> island(kIslandFoldPrefix, [&](const auto&, const auto&) {
    ++applies;
    return Result<uint8_t, std::string>(0);
  });
  auto r = island.ingest(bytes, publisher.entity_id());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FK::KindMismatch);
  EXPECT_EQ(r.error().display(), "envelope kind 0x0003 does not match expected 0x0004");
  EXPECT_EQ(applies, 0);
}

TEST(FoldEnvelope, NonMinimalVarintsVerifyAgainstTheReencoding) {
  // The signature covers the minimal encoding; a relay that pads a varint
  // does not break it, and the decoder never signs what it received.
  auto publisher = keypair_a();
  auto h = header_for(publisher, kFoldKindReservation);
  h.header1 = 0;
  auto good = encode_signed_fold_envelope<ReservationCodec>(h, ReservationRecord{1, std::nullopt}, publisher);
  std::vector<uint8_t> padded = {good[0], 0x80, 0x00};  // header1 0 as two bytes
  padded.insert(padded.end(), good.begin() + 2, good.end());
  auto env = verify_fold_envelope<CoreFoldPayloads>(padded, publisher.entity_id(), kFoldKindReservation);
  EXPECT_TRUE(env);
}

TEST(FoldEnvelope, HugeListCountIsRefusedBeforeReserving) {
  // An island record claiming 2^60 numbers in a few bytes.
  std::vector<uint8_t> b = {0x01};
  CompactWriter(b).write_varint(uint64_t{1} << 60);
  b.push_back(0x01);
  CompactReader r(b);
  auto rec = IslandCodec::decode(r);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().display(), "unexpected end of input");
}

}  // namespace fold_envelope_test
}  // namespace zor::identity
