#include <gtest/gtest.h>

#include "crypto/blake3.h"
#include "identity/org.h"
#include "test_keys.h"

namespace zor::identity {
namespace org_admission_test {

using namespace testing;
using OK = OrgCertError::Kind;

constexpr uint64_t kNow = 1700000000;

Bytes32 filled(uint8_t b) {
  Bytes32 x;
  x.fill(b);
  return x;
}

std::string rep(std::string_view hex_byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex_byte;
  return s;
}

OrgCertificate signed_cert(std::function<void(OrgCertificate&)> edit = {}) {
  auto org = keypair_a();
  OrgCertificate c;
  c.org_id = org.entity_id().bytes;
  c.member = keypair_b().entity_id().bytes;
  c.not_before = kNow;
  c.not_after = kNow + 3600;
  c.generation = 0x11223344;
  c.extra = 0x0102030405060708ull;
  if (edit) edit(c);
  c.signature = org.sign(c.signing_bytes());
  return c;
}

DispatcherGrant signed_dispatcher(std::function<void(DispatcherGrant&)> edit = {}) {
  auto org = keypair_a();
  DispatcherGrant d;
  d.org_id = org.entity_id().bytes;
  d.member = keypair_b().entity_id().bytes;
  d.capability = filled(0x07);
  d.not_before = kNow;
  d.not_after = kNow + 3600;
  d.extra = 9;
  if (edit) edit(d);
  d.signature = org.sign(d.signing_bytes());
  return d;
}

OrgGrant signed_grant(std::function<void(OrgGrant&)> edit = {}) {
  auto org = keypair_a();
  OrgGrant g;
  g.grant_id = filled(0x01);
  g.issuer_org_key = org.entity_id().bytes;
  g.grantee = filled(0x02);
  g.third_key = filled(0x03);
  g.rights = 2;  // INVOKE
  g.target_kind = GrantTargetKind::AnyNodeOwnedBy;
  g.target_id = g.issuer_org_key;
  g.not_before = kNow;
  g.not_after = kNow + 3600;
  if (edit) edit(g);
  g.signature = org.sign(g.signing_bytes());
  return g;
}

TEST(OrgCertificate, SignedMessageAndWireForm) {
  const auto c = signed_cert();
  const std::string fields = std::string(kPublicA) + std::string(kPublicB) + "00f1536500000000" "10ff536500000000" +
                             "44332211" "0807060504030201";
  const auto msg = hex_encode(c.signing_bytes());
  EXPECT_EQ(c.signing_bytes().size(), 107u);
  EXPECT_EQ(msg, hex_encode(std::string_view("bqt-yft-dpbp-p0")) + fields);
  EXPECT_EQ(hex_encode(c.to_bytes()), fields + hex_encode(c.signature));
  EXPECT_EQ(OrgCertificate::from_bytes(c.to_bytes()).value(), c);
  EXPECT_FALSE(OrgCertificate::from_bytes(std::vector<uint8_t>(155)).has_value());
}

TEST(DispatcherGrant, SignedMessageAndWireForm) {
  const auto d = signed_dispatcher();
  const std::string fields = std::string(kPublicA) + std::string(kPublicB) + "01" + rep("07", 32) +
                             "00f1536500000000" "10ff536500000000" "0900000000000000";
  EXPECT_EQ(d.signing_bytes().size(), 148u);
  EXPECT_EQ(hex_encode(d.signing_bytes()), hex_encode(std::string_view("zor-org-dispatcher-grant-v1")) + fields);
  EXPECT_EQ(hex_encode(d.to_bytes()), fields + hex_encode(d.signature));
  EXPECT_EQ(DispatcherGrant::from_bytes(d.to_bytes()).value(), d);

  const auto absent = signed_dispatcher([](auto& x) { x.capability.reset(); });
  auto bytes = absent.to_bytes();
  EXPECT_EQ(bytes[64], 2);
  EXPECT_TRUE(DispatcherGrant::from_bytes(bytes).has_value());
  bytes[70] = 1;  // tag 2 with a non-zero capability byte
  EXPECT_FALSE(DispatcherGrant::from_bytes(bytes).has_value());
  bytes = absent.to_bytes();
  bytes[64] = 3;
  EXPECT_FALSE(DispatcherGrant::from_bytes(bytes).has_value());
}

TEST(OrgGrant, DecodeChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::optional<OK> expected;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"short", [](auto& b) { b.pop_back(); }, OK::InvalidWireFormat},
      {"zero grant id", [](auto& b) { std::fill(b.begin(), b.begin() + 32, 0); }, OK::GrantIdZero},
      {"rights 0", [](auto& b) { b[128] = 0; }, OK::EmptyRights},
      {"rights 4 before a bad target kind", [](auto& b) { b[128] = 4; b[132] = 9; }, OK::UnknownRights},
      {"target kind 3", [](auto& b) { b[132] = 3; }, OK::InvalidWireFormat},
      {"binding tag 2", [](auto& b) { b[165] = 2; }, OK::InvalidWireFormat},
      {"absent binding with a byte", [](auto& b) { b[170] = 1; }, OK::InvalidWireFormat},
      {"DISCOVER without binding", [](auto& b) { b[128] = 1; }, OK::DiscoverBindingMismatch},
      {"binding without DISCOVER", [](auto& b) { b[165] = 1; }, OK::DiscoverBindingMismatch},
      {"organisation target not issuer", [](auto& b) { b[133] ^= 1; }, OK::TargetOrgNotIssuer},
      {"node target may name anything", [](auto& b) { b[132] = 1; b[133] ^= 1; }, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto wire = signed_grant().to_bytes();
    std::vector<uint8_t> b(wire.begin(), wire.end());
    c.edit(b);
    auto r = OrgGrant::decode(b);
    if (c.expected) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  // Wire kind 1 is one node, 2 an organisation.
  EXPECT_EQ(signed_grant().to_bytes()[132], 2);
  EXPECT_EQ(signed_grant([](auto& g) { g.target_kind = GrantTargetKind::Node; }).to_bytes()[132], 1);
}

TEST(OrgCredentials, CheckAtTable) {
  struct Case {
    const char* name;
    std::function<Result<void, OrgCertError>()> run;
    std::optional<OK> expected;
  };
  const Case cases[] = {
      {"cert valid", [] { return signed_cert().check_at(kNow + 10, 0); }, std::nullopt},
      {"cert skew 301", [] { return signed_cert().check_at(kNow + 10, 301); }, OK::SkewTooLarge},
      {"cert reversed", [] { return signed_cert([](auto& c) { c.not_after = c.not_before; }).check_at(kNow, 0); },
       OK::WindowEmpty},
      {"cert window 730 days",
       [] { return signed_cert([](auto& c) { c.not_after = c.not_before + 63072000; }).check_at(kNow, 0); },
       std::nullopt},
      {"cert window 730 days + 1 s",
       [] { return signed_cert([](auto& c) { c.not_after = c.not_before + 63072001; }).check_at(kNow, 0); },
       OK::WindowTooLong},
      {"cert org key not a point",
       [] {
         auto c = signed_cert();
         c.org_id = not_a_point().bytes;
         return c.check_at(kNow, 0);
       },
       OK::InvalidOrgPublicKey},
      {"cert bad signature",
       [] {
         auto c = signed_cert();
         c.generation ^= 1;
         return c.check_at(kNow, 0);
       },
       OK::InvalidSignature},
      {"cert not_before equal to now", [] { return signed_cert().check_at(kNow, 0); }, std::nullopt},
      {"cert before not_before", [] { return signed_cert().check_at(kNow - 1, 0); }, OK::NotYetValid},
      {"cert before not_before within skew", [] { return signed_cert().check_at(kNow - 5, 5); }, std::nullopt},
      {"cert not_after equal to now", [] { return signed_cert().check_at(kNow + 3600, 0); }, OK::Expired},
      {"cert past not_after within skew", [] { return signed_cert().check_at(kNow + 3600, 1); }, std::nullopt},
      {"dispatcher valid", [] { return signed_dispatcher().check_at(kNow, 300); }, std::nullopt},
      {"dispatcher skew 301", [] { return signed_dispatcher().check_at(kNow, 301); }, OK::SkewTooLarge},
      {"dispatcher window 30 days",
       [] { return signed_dispatcher([](auto& d) { d.not_after = d.not_before + 2592000; }).check_at(kNow, 0); },
       std::nullopt},
      {"dispatcher window 30 days + 1 s",
       [] { return signed_dispatcher([](auto& d) { d.not_after = d.not_before + 2592001; }).check_at(kNow, 0); },
       OK::WindowTooLong},
      {"dispatcher bad signature",
       [] {
         auto d = signed_dispatcher();
         d.extra = 10;
         return d.check_at(kNow, 0);
       },
       OK::InvalidSignature},
      {"dispatcher expired", [] { return signed_dispatcher().check_at(kNow + 3600, 0); }, OK::Expired},
      {"grant valid", [] { return signed_grant().check_at(kNow, 0); }, std::nullopt},
      {"grant skew 301", [] { return signed_grant().check_at(kNow, 301); }, OK::SkewTooLarge},
      {"grant window 30 days + 1 s",
       [] { return signed_grant([](auto& g) { g.not_after = g.not_before + 2592001; }).check_at(kNow, 0); },
       OK::WindowTooLong},
      {"grant not yet valid", [] { return signed_grant().check_at(kNow - 1, 0); }, OK::NotYetValid},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    if (c.expected) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    }
  }
}

OrgAdmissionProof sample_proof(bool with_grant) {
  OrgAdmissionProof p;
  p.certificate = signed_cert();
  p.dispatcher = signed_dispatcher();
  if (with_grant) p.grant = signed_grant();
  p.expiry_nanos = 1'700'000'000'123'456'789ull;
  p.signature.fill(0x5a);
  p.stream_kind = 3;
  p.session_binding = filled(0x66);
  return p;
}

TEST(OrgAdmissionProof, LayoutAndDecodeRoads) {
  for (bool with_grant : {false, true}) {
    const auto p = sample_proof(with_grant);
    const auto call = p.encode_call();
    // Two-byte lengths 156 (9c 01) and 185 (b9 01), then the grant byte.
    ASSERT_GE(call.size(), 4u);
    EXPECT_EQ(call[0], 0x9c);
    EXPECT_EQ(call[1], 0x01);
    EXPECT_EQ(call[2 + 156], 0xb9);
    EXPECT_EQ(call[2 + 156 + 1], 0x01);
    EXPECT_EQ(call[2 + 156 + 2 + 185], with_grant ? 1 : 0);
    EXPECT_EQ(call.size(), 2 + 156 + 2 + 185 + 1 + (with_grant ? 2 + 318 : 0) + 9 + 1 + 64);
    auto d = OrgAdmissionProof::decode_call(call);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->certificate, p.certificate);
    EXPECT_EQ(d->dispatcher, p.dispatcher);
    EXPECT_EQ(d->grant, p.grant);
    EXPECT_EQ(d->expiry_nanos, p.expiry_nanos);
    EXPECT_EQ(d->signature, p.signature);

    // Bytes after the signature: a call proof ignores them.
    auto longer = call;
    longer.push_back(0xee);
    EXPECT_TRUE(OrgAdmissionProof::decode_call(longer));
    // Every truncation fails.
    for (size_t n = 0; n < call.size(); ++n) {
      EXPECT_FALSE(OrgAdmissionProof::decode_call(std::span(call).first(n))) << n;
    }

    const auto stream = p.encode_stream_call();
    EXPECT_EQ(stream.size(), call.size() + 33);
    auto s = OrgAdmissionProof::decode_stream_call(stream);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stream_kind, 3);
    EXPECT_EQ(s->session_binding, p.session_binding);
    auto trailing = stream;
    trailing.push_back(0);
    EXPECT_FALSE(OrgAdmissionProof::decode_stream_call(trailing));
    for (uint8_t kind : {0, 4}) {
      auto bad = stream;
      bad[call.size()] = kind;
      EXPECT_FALSE(OrgAdmissionProof::decode_stream_call(bad)) << int(kind);
    }
  }
}

TEST(OrgAdmissionProof, MalformedPartsDoNotDecode) {
  const auto call = sample_proof(false).encode_call();
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
  };
  const Case cases[] = {
      {"certificate of 155 bytes",
       [&] {
         std::vector<uint8_t> v{0x9b, 0x01};
         v.insert(v.end(), call.begin() + 2, call.begin() + 2 + 155);
         v.insert(v.end(), call.begin() + 2 + 156, call.end());
         return v;
       }},
      {"certificate of 157 bytes",
       [&] {
         std::vector<uint8_t> v{0x9d, 0x01};
         v.insert(v.end(), call.begin() + 2, call.begin() + 2 + 156);
         v.push_back(0);
         v.insert(v.end(), call.begin() + 2 + 156, call.end());
         return v;
       }},
      {"dispatcher tag 2 with capability bytes",
       [&] {
         auto v = call;
         v[2 + 156 + 2 + 64] = 2;  // capability bytes stay 07..
         return v;
       }},
      {"grant presence byte 2",
       [&] {
         auto v = call;
         v[2 + 156 + 2 + 185] = 2;
         return v;
       }},
      {"grant with rights 0",
       [&] {
         auto p = sample_proof(true);
         auto v = p.encode_call();
         v[2 + 156 + 2 + 185 + 1 + 2 + 128] = 0;
         return v;
       }},
      {"signature of 63 bytes",
       [&] {
         auto v = call;
         v[v.size() - 65] = 63;
         v.pop_back();
         return v;
       }},
      {"longer than 1024 bytes",
       [&] {
         auto v = call;
         v.resize(1025, 0);
         return v;
       }},
      {"eleven-byte varint expiry",
       [&] {
         std::vector<uint8_t> v(call.begin(), call.begin() + 2 + 156 + 2 + 185 + 1);
         for (int i = 0; i < 10; ++i) v.push_back(0x80);
         v.push_back(0);
         v.push_back(64);
         v.insert(v.end(), 64, 0x5a);
         return v;
       }},
  };
  for (const auto& c : cases) EXPECT_FALSE(OrgAdmissionProof::decode_call(c.make())) << c.name;
}

TEST(OrgAdmissionProof, Freshness) {
  constexpr uint64_t s = 1'000'000'000ull;
  const uint64_t now = 1'700'000'000 * s;
  struct Case {
    uint64_t expiry;
    uint64_t skew;
    bool fresh;
  };
  const Case cases[] = {
      {now + 30 * s, 0, true},       {now + 31 * s, 0, false}, {now, 0, false},
      {now + 1, 0, true},            {now, 1, true},           {now - s, 1, false},
      {now + 31 * s, 1, true},       {UINT64_MAX, 300, false},
  };
  for (const auto& c : cases) EXPECT_EQ(org_proof_is_fresh(c.expiry, now, c.skew), c.fresh) << c.expiry - now;
}

TEST(OrgCallBinding, LayoutDigestAndSignature) {
  const auto caller = keypair_b();
  auto p = sample_proof(true);
  const auto cap = org_capability_digest("zrpc:echo");
  const auto std_key = crypto::blake3_derive_key("nnx-iyx-dpxlrsmzlo-a5",
                                                 std::span(reinterpret_cast<const uint8_t*>("zrpc:echo"), 9));
  EXPECT_EQ(hex_encode(cap), hex_encode(std::span<const uint8_t>(std_key.data(), 32)));
  EXPECT_NE(cap, org_capability_digest("zrpc:Echo"));
  const auto b = OrgCallBinding::build(p, filled(0xaa), filled(0xbb), 0x0102, cap, filled(0xcc));
  const auto bytes = b.to_bytes();
  std::string expect = std::string(kPublicA) + std::string(kPublicB) + rep("aa", 32) + rep("bb", 32) +
                       "0201000000000000" + hex_encode(cap) + "15cd853dfe9c9717" +
                       hex_encode(crypto::blake3_hash(p.certificate.to_bytes())) +
                       hex_encode(crypto::blake3_hash(p.dispatcher.to_bytes())) +
                       hex_encode(crypto::blake3_hash(p.grant->to_bytes())) + rep("cc", 32);
  EXPECT_EQ(hex_encode(bytes), expect);
  EXPECT_EQ(b.digest(), OrgCallBinding::build(p, filled(0xaa), filled(0xbb), 0x0102, cap, filled(0xcc)).digest());
  const auto sig = caller.sign(b.digest());
  EXPECT_TRUE(b.verify(sig));
  auto other = b;
  other.call_id = 3;
  EXPECT_FALSE(other.verify(sig));

  p.grant.reset();
  EXPECT_EQ(OrgCallBinding::build(p, filled(0xaa), filled(0xbb), 1, cap, filled(0xcc)).grant_hash, Bytes32{});

  const auto sb = OrgStreamCallBinding::build(sample_proof(false), filled(0xaa), filled(0xbb), 1, cap, filled(0xcc));
  const auto sbytes = sb.to_bytes();
  EXPECT_EQ(hex_encode(std::span(sbytes).last(33)), "03" + rep("66", 32));
  EXPECT_NE(sb.digest(), sb.call.digest());
  EXPECT_TRUE(sb.verify(caller.sign(sb.digest())));
  EXPECT_FALSE(sb.verify(caller.sign(sb.call.digest())));
}

}  // namespace org_admission_test
}  // namespace zor::identity
