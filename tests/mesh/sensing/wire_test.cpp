#include "mesh/sensing/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/blake3.h"

namespace zor::mesh::sensing {
namespace sensing_wire_test {

using SK = SensingScope::Kind;

std::vector<uint8_t> unhex(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean.push_back(c);
  auto r = hex_decode(clean);
  EXPECT_TRUE(r.has_value()) << h;
  return r ? *r : std::vector<uint8_t>{};
}

// The digest computed straight from BLAKE3's key-derivation mode, so the
// expected values never go through the code under test.
Id32 kdf(const char* context, const std::vector<uint8_t>& material) {
  auto k = crypto::blake3_derive_key(context, material);
  Id32 out;
  std::copy(k.data(), k.data() + 32, out.begin());
  return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }

SensingScope nodes(std::vector<uint64_t> ids) {
  SensingScope s;
  s.kind = SK::Nodes;
  s.nodes = std::move(ids);
  return s;
}

SensingInterest sample_interest() {
  SensingInterest in;
  in.name = "temp";
  in.constraints = {{"unit", "C"}};
  in.scope.kind = SK::Node;
  in.scope.node = 7;
  in.subject.fill(0xAB);
  in.cardinality = {SensingCardinality::Kind::Target, 300};
  return in;
}

TEST(SensingCanonical, ScopeForms) {
  SensingScope any;
  SensingScope node;
  node.kind = SK::Node;
  node.node = 7;
  SensingScope group;
  group.kind = SK::Id32;
  group.id.fill(0x11);
  SensingScope labels;
  labels.kind = SK::Pairs;
  labels.pairs = {{"b", "2"}, {"a", "9"}, {"a", "1"}, {"b", "2"}};
  SensingScope empty_labels;
  empty_labels.kind = SK::Pairs;

  struct Case {
    SensingScope scope;
    std::string hex;
  } cases[] = {
      {any, "00"},
      {node, "01 0700000000000000"},
      {nodes({5, 3, 5}), "02 02000000 0300000000000000 0500000000000000"},
      {nodes({3, 5}), "02 02000000 0300000000000000 0500000000000000"},
      {nodes({}), "02 00000000"},
      {empty_labels, "04 00000000"},
      {labels,
       "04 03000000 01000000 61 01000000 31 01000000 61 01000000 39 01000000 62 01000000 32"},
      {group, "03" + std::string(64, '1')},
  };
  for (const auto& c : cases) EXPECT_EQ(sensing_scope_canonical_bytes(c.scope), unhex(c.hex)) << c.hex;
  EXPECT_TRUE(sensing_scope_eq(nodes({5, 3, 5}), nodes({3, 5})));
  EXPECT_FALSE(sensing_scope_eq(nodes({3}), nodes({3, 5})));
}

TEST(SensingCanonical, ConstraintsBytesAndDigest) {
  EXPECT_EQ(sensing_constraints_bytes({}), unhex("00000000"));
  EXPECT_EQ(sensing_constraints_bytes({{"a", "bc"}}), unhex("01000000 01000000 61 02000000 6263"));
  // Inserted in either order, the key "B" sorts before "a"; an empty value keeps a zero length.
  SensingConstraints one, two;
  one["a"] = "";
  one["B"] = "x";
  two["B"] = "x";
  two["a"] = "";
  EXPECT_EQ(sensing_constraints_bytes(one), unhex("02000000 01000000 42 01000000 78 01000000 61 00000000"));
  EXPECT_EQ(sensing_constraints_digest(one), sensing_constraints_digest(two));
  EXPECT_EQ(sensing_constraints_digest({}), kdf("emy.kmuqmsv.fswogwebpfh.o4", unhex("00000000")));
  EXPECT_NE(sensing_constraints_digest({}), org_audience_digest(Id32{}));
}

TEST(SensingCanonical, InterestIdMatchesItsByteSequence) {
  SensingInterest in = sample_interest();
  in.window_a = Duration::zero();  // present zero
  std::vector<uint8_t> buf = unhex("0400000000000000 74656d70");
  const auto c = unhex("01000000 04000000 756e6974 01000000 43");
  append(buf, unhex("1100000000000000"));
  append(buf, c);
  append(buf, unhex("01" + std::string(32, '0') + "00" + std::string(32, '0')));
  append(buf, unhex("0900000000000000 01 0700000000000000"));
  append(buf, unhex("01 2c01 00"));
  append(buf, std::vector<uint8_t>(32, 0xAB));
  EXPECT_EQ(sensing_interest_id(in), kdf("mjt.jcfaoxe.tkzxugxy.h5", buf));

  // Every identity field moves the id; list order and repeats in Nodes do not.
  const InterestId base = sensing_interest_id(in);
  auto changed = [&](auto edit) {
    SensingInterest x = in;
    edit(x);
    return sensing_interest_id(x) != base;
  };
  EXPECT_TRUE(changed([](SensingInterest& x) { x.window_a.reset(); }));
  EXPECT_TRUE(changed([](SensingInterest& x) { x.window_b = Duration::zero(); }));
  EXPECT_TRUE(changed([](SensingInterest& x) { x.name = "temq"; }));
  EXPECT_TRUE(changed([](SensingInterest& x) { x.constraints["unit"] = "F"; }));
  EXPECT_TRUE(changed([](SensingInterest& x) { x.subject[31] ^= 1; }));
  EXPECT_TRUE(changed([](SensingInterest& x) { x.scope.node = 8; }));
  EXPECT_TRUE(changed([](SensingInterest& x) { x.cardinality.kind = SensingCardinality::Kind::StrictTarget; }));
  SensingInterest a = in, b = in;
  a.scope = nodes({5, 3, 5});
  b.scope = nodes({3, 5});
  EXPECT_EQ(sensing_interest_id(a), sensing_interest_id(b));
  // Default and All carry no count in the id even if the field holds one.
  a.cardinality = {SensingCardinality::Kind::All, 9};
  b.cardinality = {SensingCardinality::Kind::All, 0};
  EXPECT_EQ(sensing_interest_id(a), sensing_interest_id(b));
}

SensingAttestation sample_attestation(uint64_t origin) {
  SensingAttestation a;
  a.name = "temp";
  a.period = Duration{1, 500'000'000};
  a.interest_id.fill(0x01);
  a.origin = origin;
  a.epoch = 2;
  a.revision = 3;
  a.sequence = 4;
  a.subject.fill(0x05);
  a.event = {1, 300};
  a.status = 2;
  return a;
}

TEST(SensingAttestationDigest, BufferLayout) {
  SensingAttestation a = sample_attestation(0x0102030405060708);
  std::vector<uint8_t> buf(32, 0x01);
  append(buf, unhex("0807060504030201 0200000000000000 0400000000000000 74656d70 0300000000000000 02 012c01"));
  append(buf, std::vector<uint8_t>(17, 0));
  append(buf, unhex("0400000000000000"));
  append(buf, unhex("002f6859000000000000000000000000"));  // 1.5e9 ns
  append(buf, std::vector<uint8_t>(32, 0x05));
  EXPECT_EQ(sensing_attestation_digest_input(a), buf);
  EXPECT_EQ(sensing_attestation_digest(a), kdf("gzn.muaatzt.mnyouljqqpa.ovn.i8", buf));

  SensingAttestation empty;
  EXPECT_EQ(sensing_attestation_digest_input(empty).size(), 141u);
  SensingAttestation w = empty;
  w.window = Duration::zero();
  EXPECT_NE(sensing_attestation_digest(w), sensing_attestation_digest(empty));
  SensingAttestation t3 = empty, t1 = empty;
  t3.event = {3, 0};
  t1.event = {1, 0};
  EXPECT_NE(sensing_attestation_digest(t3), sensing_attestation_digest(t1));
}

TEST(SensingAttestationDigest, SigningAndVerification) {
  auto kp = identity::EntityKeypair::generate();
  auto other = identity::EntityKeypair::generate();
  const SensingAttestation a = sample_attestation(kp.node_id());

  auto mismatch = sign_sensing_attestation(other, a);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, SensingSignError::Kind::OriginMismatch);
  EXPECT_EQ(mismatch.error().attestation_origin, kp.node_id());
  EXPECT_EQ(mismatch.error().keypair_node, other.node_id());

  auto public_only = sign_sensing_attestation(identity::EntityKeypair::public_only(kp.entity_id()), a);
  ASSERT_FALSE(public_only);
  EXPECT_EQ(public_only.error().kind, SensingSignError::Kind::Keypair);
  EXPECT_EQ(public_only.error().display(), "keypair is public-only; signing is not available");

  auto s1 = sign_sensing_attestation(kp, a);
  auto s2 = sign_sensing_attestation(kp, a);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->signature, s2->signature);
  EXPECT_TRUE(verify_sensing_attestation(*s1, kp.entity_id()));
  EXPECT_FALSE(verify_sensing_attestation(*s1, other.entity_id()));
  auto tampered = *s1;
  tampered.body.revision += 1;
  EXPECT_FALSE(verify_sensing_attestation(tampered, kp.entity_id()));
}

std::vector<uint8_t> enc(const SensingControl& m) {
  auto r = encode_sensing_control(m);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<uint8_t>{};
}

TEST(SensingControlCodec, GoldenForms) {
  InterestId id;
  id.fill(0x33);
  const auto idhex = std::string("20") + hex_encode(id);
  EXPECT_EQ(enc(CancelMsg{id, 7}), unhex("02" + idhex + "01 07"));
  EXPECT_EQ(enc(CancelMsg{id, 7}).size(), 36u);
  EXPECT_EQ(enc(CancelMsg{id, std::nullopt}), unhex("02" + idhex + "00"));

  // A whole OriginInterest, field by field.
  SensingInterest in;
  in.name = "t";
  in.scope = nodes({5, 3, 5});
  in.cardinality = {SensingCardinality::Kind::Target, 300};
  in.window_b = Duration::zero();
  auto fwd = build_forward_message(in, 9, Duration{2, 0}, Duration{30, 5});
  const auto& o = std::get<OriginInterestMsg>(fwd);
  std::string expect = "01 09 01 74 04 00000000 20" + hex_encode(sensing_constraints_digest({})) +
                       "00 01 00 00 02 03 05 03 05 01 ac02 00 20" + std::string(64, '0') + "20" +
                       hex_encode(o.interest_id) + "02 00 1e 05";
  EXPECT_EQ(enc(fwd), unhex(expect));

  // All is the bare tag; the proof adds 0x9C 0x01 and 156 bytes.
  in.cardinality = {SensingCardinality::Kind::All, 0};
  auto plain = enc(build_forward_message(in, 9, Duration{2, 0}, Duration{30, 5}));
  OrgAudienceProofBytes proof;
  proof.fill(0xEE);
  auto org = enc(build_attested_forward_message(in, 9, Duration{2, 0}, Duration{30, 5}, proof));
  ASSERT_EQ(org.size(), plain.size() + 158);
  EXPECT_EQ(org[0], 0x04);
  EXPECT_EQ(org[plain.size()], 0x9C);
  EXPECT_EQ(org[plain.size() + 1], 0x01);
}

TEST(SensingControlCodec, SizeLimitAtExactly4096) {
  SensingInterest in;
  auto size_with = [&](size_t n) {
    in.name.assign(n, 'x');
    std::vector<uint8_t> out;
    auto r = encode_sensing_control(build_forward_message(in, 1, Duration{1, 0}, Duration{1, 0}));
    return r ? r->size() : r.error().size;
  };
  const size_t base = size_with(200) - 200;  // every length prefix here is 2 bytes
  const size_t n = 4096 - base;
  in.name.assign(n, 'x');
  auto ok = encode_sensing_control(build_forward_message(in, 1, Duration{1, 0}, Duration{1, 0}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4096u);
  EXPECT_TRUE(decode_sensing_control(*ok).has_value());
  in.name.assign(n + 1, 'x');
  auto big = encode_sensing_control(build_forward_message(in, 1, Duration{1, 0}, Duration{1, 0}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), (SensingEncodeError{SensingEncodeError::Kind::TooLarge, 4097}));
}

TEST(SensingControlCodec, RoundTripsEveryVariant) {
  SensingInterest in = sample_interest();
  SensingScope labels;
  labels.kind = SK::Pairs;
  labels.pairs = {{"zone", "b"}, {"zone", "a"}};
  in.scope = labels;
  in.window_a = Duration{3, 999'999'999};
  SensingInterestMsg reg{interest_block_of(in), in.subject, Duration{1, 0}, Duration{60, 0}, sensing_interest_id(in),
                         42};
  OrgAudienceProofBytes proof;
  proof.fill(0x5A);
  std::vector<SensingControl> all = {
      reg,
      build_forward_message(in, 77, Duration{0, 250'000'000}, Duration{10, 0}),
      CancelMsg{sensing_interest_id(in), std::nullopt},
      OrgInterestMsg{reg, proof},
      build_attested_forward_message(in, 77, Duration{1, 0}, Duration{10, 0}, proof),
  };
  for (size_t i = 0; i < all.size(); ++i) {
    auto bytes = enc(all[i]);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], i);
    auto back = decode_sensing_control(bytes);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, all[i]) << i;
  }
}

TEST(SensingControlCodec, StrictDecoderRefusals) {
  InterestId id{};
  const auto cancel = enc(CancelMsg{id, 7});
  const auto fwd = enc(build_forward_message(sample_interest(), 7, Duration{1, 0}, Duration{1, 0}));
  auto compact = [](CompactError::Kind k) { return [k](const SensingDecodeError& e) {
    return e.kind == SensingDecodeError::Kind::Compact && e.compact.kind == k; }; };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::function<bool(const SensingDecodeError&)> expect;
  };
  auto with = [](std::vector<uint8_t> b, auto edit) { edit(b); return b; };
  // The reserved byte of an OriginInterest sits right after the cardinality
  // 0x01 0xAC 0x02 and before the subject's 0x20.
  const size_t reserved = [&] {
    for (size_t i = 0; i + 3 < fwd.size(); ++i)
      if (fwd[i] == 0x01 && fwd[i + 1] == 0xAC && fwd[i + 2] == 0x02 && fwd[i + 3] == 0x00) return i + 3;
    return size_t{0};
  }();
  ASSERT_NE(reserved, 0u);
  std::vector<Case> cases = {
      {"empty", {}, [](const SensingDecodeError& e) { return e.kind == SensingDecodeError::Kind::Empty; }},
      {"4097 bytes", std::vector<uint8_t>(4097, 0x02),
       [](const SensingDecodeError& e) { return e.kind == SensingDecodeError::Kind::TooLarge; }},
      {"trailing", with(cancel, [](auto& b) { b.push_back(0); }), compact(CompactError::Kind::TrailingBytes)},
      {"variant 5", {0x05}, compact(CompactError::Kind::UnknownVariant)},
      {"option byte 2", with(cancel, [](auto& b) { b[34] = 2; }), compact(CompactError::Kind::InvalidOptionTag)},
      {"31-byte id", with(cancel, [](auto& b) { b[1] = 31; }), compact(CompactError::Kind::LengthMismatch)},
      {"truncated", with(cancel, [](auto& b) { b.pop_back(); }), compact(CompactError::Kind::UnexpectedEnd)},
      {"reserved byte 1", with(fwd, [&](auto& b) { b[reserved] = 1; }), compact(CompactError::Kind::UnknownVariant)},
      {"name not UTF-8", with(fwd, [](auto& b) { b[3] = 0xFF; }), compact(CompactError::Kind::InvalidUtf8)},
      {"11-byte varint", with(std::vector<uint8_t>{0x02, 0x20}, [](auto& b) {
         b.insert(b.end(), 32, 0);
         b.push_back(1);
         b.insert(b.end(), 10, 0x80);
         b.push_back(0);
       }),
       compact(CompactError::Kind::VarintOverflow)},
  };
  for (const auto& c : cases) {
    auto r = decode_sensing_control(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(c.expect(r.error())) << c.what;
  }
}

TEST(SensingAttestationCodec, GoldenFormsAndLimit) {
  auto kp = identity::EntityKeypair::generate();
  SensingAttestation a = sample_attestation(5);
  a.window = Duration{2, 500'000'000};
  SignedSensingAttestation s{a, {}};
  s.signature.fill(0x77);
  auto bytes = encode_sensing_attestation(s);
  ASSERT_TRUE(bytes);
  std::string expect = "20" + hex_encode(a.interest_id) +
                       "05 02 04 74656d70 03 02 01 ac02 01 02 80cab5ee01 04 01 80cab5ee01 20" +
                       hex_encode(a.subject) + "40" + hex_encode(s.signature);
  EXPECT_EQ(*bytes, unhex(expect));
  auto back = decode_sensing_attestation(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  SignedSensingAttestation small{};
  small.body.event = {4, 0};
  auto sb = encode_sensing_attestation(small);
  ASSERT_TRUE(sb);
  // interest id, origin, epoch, empty name, revision, status, then the bare tag 4 and absent window.
  EXPECT_EQ((*sb)[33 + 5], 0x04);
  EXPECT_EQ((*sb)[33 + 6], 0x00);

  small.body.name.assign(4000, 'n');
  auto big = encode_sensing_attestation(small);
  ASSERT_FALSE(big);
  EXPECT_GE(big.error().size, 4142u);
  const size_t over = big.error().size - 4096;
  small.body.name.assign(4000 - over, 'n');
  auto exact = encode_sensing_attestation(small);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 4096u);

  // A signed attestation survives the wire and still verifies.
  auto signed_att = sign_sensing_attestation(kp, sample_attestation(kp.node_id()));
  ASSERT_TRUE(signed_att);
  auto wire = encode_sensing_attestation(*signed_att);
  ASSERT_TRUE(wire);
  auto decoded = decode_sensing_attestation(*wire);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(verify_sensing_attestation(*decoded, kp.entity_id()));

  // Event tag 6 and a 63-byte signature are refused.
  auto bad = *bytes;
  bad[33 + 1 + 1 + 5 + 1 + 1] = 6;
  EXPECT_FALSE(decode_sensing_attestation(bad));
  auto shortsig = *bytes;
  shortsig[shortsig.size() - 65] = 63;
  EXPECT_FALSE(decode_sensing_attestation(shortsig));
}

std::vector<uint8_t> constraints_raw(const std::vector<std::pair<std::string, std::string>>& entries,
                                     uint32_t count) {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(count);
  for (const auto& [k, v] : entries) {
    u32(static_cast<uint32_t>(k.size()));
    b.insert(b.end(), k.begin(), k.end());
    u32(static_cast<uint32_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
  }
  return b;
}

TEST(SensingInterestRecord, ErrorCodesAndCounters) {
  const SensingInterest in = sample_interest();
  const auto good = std::get<OriginInterestMsg>(build_forward_message(in, 7, Duration{1, 0}, Duration{1, 0}));
  auto with_constraints = [&](std::vector<uint8_t> c) {
    OriginInterestMsg m = good;
    m.interest.constraints_bytes = std::move(c);
    return SensingControl(m);
  };
  std::vector<uint8_t> long_ok = constraints_raw({{"k", std::string(1025 - 4 - 4 - 1 - 4, 'v')}}, 1);
  ASSERT_EQ(long_ok.size(), 1025u);
  struct Case {
    const char* what;
    SensingControl msg;
    RecordError code;
    uint64_t constraints_rejected, messages_rejected;
  };
  OriginInterestMsg wrong_digest = good;
  wrong_digest.interest.constraints_digest[0] ^= 1;
  OriginInterestMsg wrong_owner = good;
  wrong_owner.subject[0] ^= 1;  // the id was computed with another subject
  std::vector<Case> cases = {
      {"1025 bytes", with_constraints(long_ok), RecordError::ConstraintsTooLong, 1, 0},
      {"3 bytes", with_constraints({0, 0, 0}), RecordError::ConstraintsTruncated, 1, 0},
      {"count 2, one entry", with_constraints(constraints_raw({{"a", "1"}}, 2)), RecordError::ConstraintsTruncated, 1,
       0},
      {"count 1, two entries", with_constraints(constraints_raw({{"a", "1"}, {"b", "2"}}, 1)),
       RecordError::ConstraintsTrailing, 1, 0},
      {"descending keys", with_constraints(constraints_raw({{"ab", "1"}, {"a", "2"}}, 2)), RecordError::KeyOutOfOrder,
       1, 0},
      {"repeated key", with_constraints(constraints_raw({{"a", "1"}, {"a", "2"}}, 2)), RecordError::KeyRepeated, 1, 0},
      {"value not UTF-8", with_constraints(constraints_raw({{"a", "\xC3"}}, 1)), RecordError::NotUtf8, 1, 0},
      {"digest mismatch", wrong_digest, RecordError::ConstraintsDigestMismatch, 1, 1},
      {"cancel", CancelMsg{}, RecordError::NoInterest, 0, 0},
      {"interest id of another subject", wrong_owner, RecordError::InterestIdMismatch, 0, 1},
  };
  for (const auto& c : cases) {
    SensingStats stats;
    auto r = build_interest_record(c.msg, stats);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.code) << c.what;
    EXPECT_EQ(SensingStats::get(stats.constraints_rejected), c.constraints_rejected) << c.what;
    EXPECT_EQ(SensingStats::get(stats.messages_rejected), c.messages_rejected) << c.what;
  }

  // Edge forms that are valid: an empty map in 4 bytes; a key before a longer key it begins.
  EXPECT_EQ(parse_sensing_constraints(std::vector<uint8_t>{0, 0, 0, 0})->size(), 0u);
  EXPECT_TRUE(parse_sensing_constraints(constraints_raw({{"a", "1"}, {"ab", "2"}}, 2)));

  // A valid record rebuilt into a message reproduces the carried bytes exactly.
  SensingStats stats;
  auto rec = build_interest_record(good, stats);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, in);
  EXPECT_EQ(enc(build_forward_message(*rec, 7, Duration{1, 0}, Duration{1, 0})), enc(good));
  SensingInterestMsg reg{good.interest, good.subject, good.interval, good.lease, good.interest_id, 3};
  EXPECT_TRUE(build_interest_record(reg, stats));
  EXPECT_EQ(SensingStats::get(stats.messages_rejected), 0u);
}

// Random and mutated inputs: the decoders never crash, and whatever they
// accept re-encodes to a message that decodes to the same value.
TEST(SensingDecoders, RandomAndMutatedInputsNeverCrash) {
  std::mt19937_64 rng(0x5e5e);
  auto kp = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(std::array<uint8_t, 32>{1}));
  SensingInterest in = sample_interest();
  in.scope = nodes({1, 2, 3});
  OrgAudienceProofBytes proof{};
  std::vector<std::vector<uint8_t>> seeds = {
      enc(build_forward_message(in, 7, Duration{1, 0}, Duration{9, 0})),
      enc(build_attested_forward_message(in, 7, Duration{1, 0}, Duration{9, 0}, proof)),
      enc(CancelMsg{{}, 3}),
      *encode_sensing_attestation(*sign_sensing_attestation(kp, sample_attestation(kp.node_id()))),
  };
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> b;
    if (round % 4 == 0) {
      b.resize(rng() % 64);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    } else {
      b = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !b.empty(); ++e) {
        switch (rng() % 3) {
          case 0: b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
          case 1: b.erase(b.begin() + static_cast<long>(rng() % b.size())); break;
          default: b.insert(b.begin() + static_cast<long>(rng() % b.size()), static_cast<uint8_t>(rng())); break;
        }
      }
    }
    if (auto c = decode_sensing_control(b)) {
      ++accepted;
      auto again = encode_sensing_control(*c);
      ASSERT_TRUE(again);
      auto c2 = decode_sensing_control(*again);
      ASSERT_TRUE(c2);
      EXPECT_EQ(*c2, *c);
      SensingStats stats;
      (void)build_interest_record(*c, stats);
    }
    if (auto a = decode_sensing_attestation(b)) {
      ++accepted;
      auto again = encode_sensing_attestation(*a);
      ASSERT_TRUE(again);
      EXPECT_EQ(*decode_sensing_attestation(*again), *a);
    }
  }
  EXPECT_GT(accepted, 0u);  // mutations that keep a valid form do occur
}

}  // namespace sensing_wire_test
}  // namespace zor::mesh::sensing
