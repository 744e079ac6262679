#include <gtest/gtest.h>

#include "base/hex.h"
#include "capability/announcement.h"
#include "crypto/ed25519.h"

namespace zor::capability {
namespace announcement_test {

// RFC 8032 test 1.
constexpr std::string_view kSeedA = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicA = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

identity::EntityKeypair keypair_a() { return identity::EntityKeypair::from_seed(hex_decode_array<32>(kSeedA).value()); }

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string byte_list(unsigned start, size_t n, bool counting) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string(counting ? start + i : start);
  }
  return out + "]";
}

CapabilityAnnouncement minimal() {
  CapabilityAnnouncement a;
  a.node_id = 42;
  a.entity_id = identity::EntityId::from(hex_decode_array<32>(kPublicA).value());
  a.version = 7;
  a.timestamp_ns = 1700000000000000000ULL;
  a.ttl_secs = 300;
  return a;
}

CapabilityAnnouncement full() {
  CapabilityAnnouncement a = minimal();
  a.capabilities.tags.insert(Tag::plain("zrpc:svc"));
  a.capabilities.tags.insert(Tag::axis_flag(TagAxis::Hardware, "gpu"));
  a.capabilities.metadata["k"] = "v";
  a.hop_count = 1;
  a.reflex_addr = SocketAddr::parse("192.0.2.7:9000");
  a.allowed_nodes = {1, UINT64_MAX};
  SubnetIdBytes sub{};
  for (size_t i = 0; i < 16; ++i) sub[i] = static_cast<uint8_t>(i);
  a.allowed_subnets = {sub};
  GroupIdBytes grp{};
  grp.fill(7);
  a.allowed_groups = {grp};
  OwnerCert c;
  c.issuer.fill(0x11);
  c.subject.fill(0x22);
  c.not_before = 1;
  c.not_after = 0x0102030405060708ULL;
  c.generation = 5;
  c.trailing = 0xAABB;
  c.signature.fill(0x33);
  a.owner_cert = c;
  std::array<uint8_t, 32> noise{};
  noise.fill(9);
  a.noise_pubkey = noise;
  a.rtc_bootstrap = "b\"s";
  a.rtc_addr = SocketAddr::parse("[2001:db8::1]:443");
  a.rtc_stun_addr = "stun.example:3478";
  return a;
}

// The owner certificate's 156 bytes, laid out by hand.
std::string cert_hex() {
  return repeat("11", 32) + repeat("22", 32) + "0100000000000000" + "0807060504030201" + "05000000" +
         "bbaa000000000000" + repeat("33", 64);
}

std::string head() {
  return "{\"node_id\":42,\"entity_id\":\"" + std::string(kPublicA) +
         "\",\"version\":7,\"timestamp_ns\":1700000000000000000,\"ttl_secs\":300";
}

std::string tail() {
  return ",\"reflex_addr\":\"192.0.2.7:9000\",\"allowed_nodes\":[1,18446744073709551615],\"allowed_subnets\":[" +
         byte_list(0, 16, true) + "],\"allowed_groups\":[" + byte_list(7, 32, false) + "],\"owner_cert\":\"" +
         cert_hex() + "\",\"noise_pubkey\":" + byte_list(9, 32, false) +
         ",\"rtc_bootstrap\":\"b\\\"s\",\"rtc_addr\":\"[2001:db8::1]:443\",\"rtc_stun_addr\":\"stun.example:3478\"}";
}

const std::string kCaps = ",\"capabilities\":{\"tags\":[\"hardware.gpu\",\"zrpc:svc\"],\"metadata\":{\"k\":\"v\"}}";

TEST(Announcement, MinimalRecordWritesTheSixRequiredMembers) {
  EXPECT_EQ(minimal().serialize(), head() + ",\"capabilities\":{\"tags\":[],\"metadata\":{}}}");
}

TEST(Announcement, CanonicalWriterGoldenBytes) {
  CapabilityAnnouncement a = full();
  EXPECT_EQ(a.serialize(), head() + kCaps + ",\"hop_count\":1" + tail());
  a.signature.emplace();
  a.signature->fill(0xAB);
  EXPECT_EQ(a.serialize(), head() + kCaps + ",\"signature\":\"" + repeat("ab", 64) + "\",\"hop_count\":1" + tail());
}

TEST(Announcement, AddressesAreWrittenInTheirHostIndependentForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"192.0.2.7:9000", "192.0.2.7:9000"},
      {"[2001:0db8:0:0:0:0:0:1]:443", "[2001:db8::1]:443"},
      {"[::102:304]:5", "[::102:304]:5"},  // IPv4-compatible stays hexadecimal
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // a single zero group stays
      {"[2001:0:0:1:0:0:0:1]:1", "[2001:0:0:1::1]:1"},          // the longest run
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},    // the first of equal runs
      {"[::]:1", "[::]:1"},
      {"[1::]:1", "[1::]:1"},
      {"[::1]:1", "[::1]:1"},
      {"[FE80::1%3]:7", "[fe80::1%3]:7"},
  };
  for (const auto& c : cases) {
    CapabilityAnnouncement a = minimal();
    a.reflex_addr = SocketAddr::parse(c.in);
    ASSERT_TRUE(a.reflex_addr) << c.in;
    const std::string text = a.serialize();
    EXPECT_NE(text.find(std::string(",\"reflex_addr\":\"") + c.out + "\"}"), std::string::npos) << text;
    EXPECT_EQ(CapabilityAnnouncement::parse(text).value().reflex_addr, a.reflex_addr) << c.in;
  }
}

TEST(Announcement, SignedPayloadLeavesOutSignatureAndHopCount) {
  CapabilityAnnouncement a = full();
  const std::string want = head() + kCaps + tail();
  EXPECT_EQ(a.signed_payload(), want);
  a.sign(keypair_a());
  ASSERT_TRUE(a.signature);
  // Checked independently of the record: the signature covers the bytes above.
  const auto key = hex_decode_array<32>(kPublicA).value();
  EXPECT_TRUE(crypto::ed25519_verify_strict(
      key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(want.data()), want.size()), *a.signature));
  EXPECT_EQ(a.verify(), AnnouncementVerification::Verified);
  // Ed25519 is deterministic: the bytes above signed by OpenSSL with the
  // RFC 8032 test 1 seed (`openssl pkeyutl -sign -rawin` over a PKCS#8 key
  // made from the seed: 302e020100300506032b657004220420 || seed).
  EXPECT_EQ(hex_encode(*a.signature),
            "f0cc992d906084d99295727f4d386325db2f06539497eb0a84606675863d08f2"
            "9ca57a8095883b8a6bbfcb5e7dc287cc988ce4019f141c5f9270dd4c1d8c970b");

  CapabilityAnnouncement relayed = a;
  relayed.hop_count = 2;
  EXPECT_EQ(relayed.signed_payload(), a.signed_payload());
  EXPECT_EQ(CapabilityAnnouncement::parse(relayed.serialize()).value().verify(), AnnouncementVerification::Verified);

  CapabilityAnnouncement changed = a;
  changed.ttl_secs = 301;
  EXPECT_EQ(changed.verify(), AnnouncementVerification::Invalid);
  CapabilityAnnouncement retagged = a;
  retagged.capabilities.tags.insert(Tag::plain("extra"));
  EXPECT_EQ(retagged.verify(), AnnouncementVerification::Invalid);
}

TEST(Announcement, VerifyOutcomes) {
  CapabilityAnnouncement a = minimal();
  EXPECT_EQ(a.verify(), AnnouncementVerification::Unsigned);
  a.sign(keypair_a());
  a.entity_id = identity::EntityId{};
  a.entity_id.bytes[0] = 2;  // y = 2: no curve point
  EXPECT_EQ(a.verify(), AnnouncementVerification::Invalid);
  auto parsed = CapabilityAnnouncement::parse(a.serialize());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->verify(), AnnouncementVerification::Invalid);
}

TEST(Announcement, ReaderRoundTripsAndToleratesWhatTheSignatureDoesNotCover) {
  CapabilityAnnouncement a = full();
  a.sign(keypair_a());
  EXPECT_EQ(CapabilityAnnouncement::parse(a.serialize()).value(), a);

  // Uppercase hex, whitespace, other member order, an unknown member.
  std::string upper = std::string(kPublicA);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  CapabilityAnnouncement m = minimal();
  m.sign(keypair_a());
  const std::string text = "{ \"extra\": {\"x\": [1, 2]},\n \"ttl_secs\": 300, \"entity_id\": \"" + upper +
                           "\", \"node_id\": 42, \"version\": 7, \"timestamp_ns\": 1700000000000000000,"
                           " \"capabilities\": {\"metadata\": {}, \"tags\": []}, \"signature\": \"" +
                           hex_encode(*m.signature) + "\", \"hop_count\": 0 }";
  auto parsed = CapabilityAnnouncement::parse(text).value();
  EXPECT_EQ(parsed, m);
  EXPECT_EQ(parsed.verify(), AnnouncementVerification::Verified);

  // Null optionals are absent.
  auto nulls = CapabilityAnnouncement::parse(head() +
                                             ",\"capabilities\":{},\"signature\":null,\"reflex_addr\":null,"
                                             "\"owner_cert\":null,\"noise_pubkey\":null,\"rtc_bootstrap\":null,"
                                             "\"rtc_addr\":null,\"rtc_stun_addr\":null}")
                   .value();
  EXPECT_EQ(nulls, minimal());
  EXPECT_EQ(nulls.verify(), AnnouncementVerification::Unsigned);
}

TEST(Announcement, ArrayFormTakesDefaultsForMissingValues) {
  const std::string six = "[42,\"" + std::string(kPublicA) + "\",7,1700000000000000000,300,[[],{}]";
  EXPECT_EQ(CapabilityAnnouncement::parse(six + "]").value(), minimal());
  auto with_hop = CapabilityAnnouncement::parse(six + ",null,3]").value();
  EXPECT_EQ(with_hop.hop_count, 3);
  EXPECT_EQ(CapabilityAnnouncement::parse("[42,\"" + std::string(kPublicA) + "\",7,1,300]").error(),
            "invalid length 5, expected struct CapabilityAnnouncement with 17 elements at line 1 column 80");
  EXPECT_EQ(CapabilityAnnouncement::parse("[]").error(),
            "invalid length 0, expected struct CapabilityAnnouncement with 17 elements at line 1 column 3");
}

TEST(Announcement, ReaderFailureTexts) {
  const std::string caps = ",\"capabilities\":{}";
  auto with = [&](const std::string& extra) { return head() + caps + extra + "}"; };
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"{\"entity_id\":\"" + std::string(kPublicA) + "\",\"version\":1,\"timestamp_ns\":1,\"ttl_secs\":1,\"capabilities\":{}}",
       "missing field `node_id`"},
      {head() + "}", "missing field `capabilities`"},
      {with(",\"version\":8"), "duplicate field `version`"},
      {"{\"node_id\":1,\"entity_id\":\"abc\"}", "Odd number of digits"},
      {"{\"node_id\":1,\"entity_id\":\"zz\"}", "Invalid character 'z' at position 0"},
      {"{\"node_id\":1,\"entity_id\":\"" + repeat("00", 31) + "\"}", "entity_id must be 32 bytes"},
      {with(",\"signature\":\"" + repeat("00", 63) + "\""), "signature must be 64 bytes"},
      {with(",\"signature\":\"" + repeat("00", 65) + "\""), "signature must be 64 bytes"},
      {with(",\"signature\":\"" + repeat("0", 127) + "\""), "Odd number of digits"},
      {with(",\"owner_cert\":\"" + repeat("00", 155) + "\""), "invalid wire format"},
      {with(",\"owner_cert\":\"" + repeat("00", 157) + "\""), "invalid wire format"},
      {with(",\"allowed_subnets\":[[1,2,3]]"), "invalid length 3, expected an array of length 16"},
      {with(",\"allowed_subnets\":[" + byte_list(0, 17, true) + "]"), "invalid length 17, expected an array of length 16"},
      {with(",\"allowed_subnets\":[" + byte_list(256, 16, false) + "]"), "invalid value: integer `256`, expected u8"},
      {with(",\"allowed_groups\":[[1]]"), "invalid length 1, expected an array of length 32"},
      {with(",\"noise_pubkey\":[1,2]"), "invalid length 2, expected an array of length 32"},
      {with(",\"allowed_nodes\":null"), "invalid type: null, expected a sequence"},
      {with(",\"allowed_nodes\":[-1]"), "invalid value: integer `-1`, expected u64"},
      {with(",\"allowed_nodes\":[1.5]"), "invalid type: floating point `1.5`, expected u64"},
      {with(",\"reflex_addr\":\"192.0.2.7\""), "invalid socket address syntax"},
      {with(",\"rtc_addr\":\"[::1]\""), "invalid socket address syntax"},
      {with(",\"reflex_addr\":5"), "invalid type: integer `5`, expected socket address"},
      {with(",\"hop_count\":256"), "invalid value: integer `256`, expected u8"},
      {"{\"node_id\":1,\"ttl_secs\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"node_id\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"node_id\":18446744073709551616}", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"\"x\"", "invalid type: string \"x\", expected struct CapabilityAnnouncement"},
      {with(",\"capabilities\":{}"), "duplicate field `capabilities`"},
  };
  for (const auto& c : cases) {
    auto r = CapabilityAnnouncement::parse(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    // The message, then where the reader stopped.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.json;
    EXPECT_TRUE(r.error().substr(c.error.size()).starts_with(" at line 1 column ")) << r.error();
  }
  // Positions point at the offending value, or at the repeated key.
  EXPECT_EQ(CapabilityAnnouncement::parse("{\"node_id\":-1}").error(),
            "invalid value: integer `-1`, expected u64 at line 1 column 12");
  EXPECT_EQ(CapabilityAnnouncement::parse("{\"node_id\":1,\"node_id\":2}").error(),
            "duplicate field `node_id` at line 1 column 14");
  EXPECT_EQ(CapabilityAnnouncement::parse("{\n \"node_id\": \"x\"}").error(),
            "invalid type: string \"x\", expected u64 at line 2 column 13");
  // Syntax failures carry the reader's position.
  EXPECT_NE(CapabilityAnnouncement::parse("{\"node_id\":1,}").error().find(" at line 1 column"), std::string::npos);
  EXPECT_NE(CapabilityAnnouncement::parse("").error().find(" at line 1 column"), std::string::npos);
}

TEST(Announcement, ArbitraryBytesNeverCrashTheReader) {
  // A deterministic spread of damaged copies of a valid text.
  CapabilityAnnouncement a = full();
  a.sign(keypair_a());
  const std::string good = a.serialize();
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  size_t accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string t = good;
    t[x % t.size()] = static_cast<char>(x >> 32);
    if (i % 3 == 0) t.resize((x >> 20) % t.size());
    if (CapabilityAnnouncement::parse(t)) ++accepted;
  }
  EXPECT_LT(accepted, 3000u);
}

}  // namespace announcement_test
}  // namespace zor::capability
