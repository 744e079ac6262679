#include "vopex/snapshot.h"

#include <blake2.h>
#include <gtest/gtest.h>

#include "base/hex.h"

namespace zor::vopex {
namespace snapshot_test {

identity::EntityId entity() {
  identity::EntityId e;
  for (int i = 0; i < 32; ++i) e.bytes[i] = static_cast<uint8_t>(i);
  return e;
}

// The origin hash computed straight from libb2: keyed BLAKE2s-256, key
// "zor-origin-v1", first 8 digest bytes little-endian.
uint64_t origin_of(const identity::EntityId& e) {
  uint8_t out[32];
  blake2s(out, e.bytes.data(), "zor-origin-v1", 32, 32, 13);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

std::string le64_hex(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    s += hex_encode(std::span<const uint8_t>(&b, 1));
  }
  return s;
}

StateSnapshot sample(std::string state, std::string bindings) {
  StateSnapshot s;
  s.entity_id = entity();
  s.through_seq = 7;
  s.head_link = {origin_of(s.entity_id), 0x1122334455667788, 7, 0xAABBCCDDEEFF0011};
  s.created_at_ns = 1700000000000000000;
  s.state = Bytes::from_string(std::move(state));
  s.bindings = Bytes::from_string(std::move(bindings));
  return s;
}

identity::IdentityEnvelope envelope() {
  identity::IdentityEnvelope e;
  e.target_public_key.fill(0xA1);
  e.ephemeral_public_key.fill(0xB2);
  e.ciphertext.fill(0xC3);
  e.signer.bytes.fill(0xD4);
  e.signature.fill(0xE5);
  return e;
}

std::string repeat(const char* hex_byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += hex_byte;
  return s;
}

const std::string kFixedHead = "43445331" "02" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                               "0700000000000000";

std::string fixed_part(uint64_t origin) {
  return kFixedHead + le64_hex(origin) + "8877665544332211" "0700000000000000" "1100ffeeddccbbaa" "00002a36fe9c9717";
}

TEST(StateSnapshot, GoldenBytesWithoutEnvelope) {
  const StateSnapshot s = sample("abc", "xy");
  const auto bytes = s.to_bytes();
  EXPECT_EQ(hex_encode(bytes), fixed_part(origin_of(entity())) + "03000000" "616263" "02000000" "7879" "00");
  EXPECT_EQ(bytes.size(), 3 + 2 + 94u);
  auto back = StateSnapshot::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(StateSnapshot, GoldenBytesWithEnvelopeAndEmptyBodies) {
  StateSnapshot s = sample("", "");
  s.identity_envelope = envelope();
  s.horizon[5] = 9;  // memory only
  s.horizon_advances = 3;
  const auto bytes = s.try_to_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 303u);
  EXPECT_EQ(hex_encode(*bytes), fixed_part(origin_of(entity())) + "00000000" "00000000" "01" "01" + repeat("a1", 32) +
                                    repeat("b2", 32) + repeat("c3", 48) + repeat("d4", 32) + repeat("e5", 64));
  auto back = StateSnapshot::from_bytes(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->horizon.empty());
  EXPECT_EQ(back->horizon_advances, 0u);
  s.horizon.clear();
  s.horizon_advances = 0;
  EXPECT_EQ(*back, s);
  EXPECT_EQ(sample("", "").to_bytes().size(), 94u);
}

TEST(StateSnapshot, DecoderRejections) {
  const auto plain = sample("abc", "xy").to_bytes();
  StateSnapshot with_env = sample("abc", "xy");
  with_env.identity_envelope = envelope();
  const auto enveloped = with_env.to_bytes();
  const size_t flag_at = 89 + 3 + 4 + 2;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  auto edit = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  auto plus = [](std::vector<uint8_t> b, uint8_t v) {
    b.push_back(v);
    return b;
  };
  std::vector<Case> cases = {
      {"valid", plain, true},
      {"valid with envelope", enveloped, true},
      {"empty", {}, false},
      {"3 bytes of magic", cut(plain, 3), false},
      {"bad magic", edit(plain, 3, '2'), false},
      {"version 1", edit(plain, 4, 1), false},
      {"88 bytes", cut(plain, 88), false},
      {"state longer than the rest", edit(plain, 85, 0xFF), false},
      {"no room for B", cut(plain, 89 + 3 + 3), false},
      {"bindings longer than the rest", edit(plain, 89 + 3, 3), false},
      {"flag missing", cut(plain, flag_at), false},
      {"flag 2", edit(plain, flag_at, 2), false},
      {"trailing byte", plus(plain, 0), false},
      {"flag 1 with only 208 bytes", cut(enveloped, enveloped.size() - 1), false},
      {"envelope version 2", edit(enveloped, flag_at + 1, 2), false},
      {"envelope then trailing byte", plus(enveloped, 0), false},
      {"flag 0 but envelope bytes follow", edit(enveloped, flag_at, 0), false},
      {"entity changed: origin no longer matches", edit(plain, 5, 0xFF), false},
      {"through_seq 8 vs sequence 7", edit(plain, 37, 8), false},
      {"horizon_encoded changed", edit(plain, 53, 0), true},
      {"parent_hash changed", edit(plain, 69, 0), true},
      {"created_at changed", edit(plain, 77, 0x55), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StateSnapshot::from_bytes(c.bytes).has_value(), c.accepted) << c.name;
  }
}

TEST(StateSnapshot, LengthsBeyond32BitsFailToEncode) {
  // A Bytes view of the right length over a small allocation: the length
  // check runs before anything is read.
  static const uint8_t one = 0;
  auto huge = [](size_t n) { return Bytes::from_owner(std::shared_ptr<const void>(), &one, n); };
  StateSnapshot s = sample("", "ab");
  s.state = huge(4294967296ull);
  auto r = s.try_to_bytes();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SnapshotError{4294967296ull, 2}));
  EXPECT_EQ(r.error().display(),
            "snapshot exceeds wire-format cap (state_len=4294967296, bindings_len=2, max=u32::MAX)");
  EXPECT_EQ(r.error().debug(), "ExceedsWireFormat { state_len: 4294967296, bindings_len: 2 }");
  s.state = Bytes();
  s.bindings = huge(4294967296ull);
  EXPECT_FALSE(s.try_to_bytes());
}

}  // namespace snapshot_test
}  // namespace zor::vopex
