#include <gtest/gtest.h>

#include "capability/sensing_fields.h"

namespace zor::capability {
namespace sensing_fields_test {

using Bytes = std::vector<uint8_t>;
using K = CompactError::Kind;

template <class F>
auto decode(const Bytes& b, F f, size_t fields = 1) {
  CompactReader r(b);
  size_t left = fields;
  return f(r, left);
}

TEST(SensingScope, DecodesEachVariantFromHandWrittenBytes) {
  EXPECT_EQ(decode(Bytes{0}, decode_sensing_scope).value()->kind, SensingScope::Kind::Everywhere);
  auto node = decode(Bytes{1, 0xAC, 0x02}, decode_sensing_scope).value().value();  // 300
  EXPECT_EQ(node.kind, SensingScope::Kind::Node);
  EXPECT_EQ(node.node, 300u);
  auto nodes = decode(Bytes{2, 2, 5, 0x80, 0x01}, decode_sensing_scope).value().value();
  EXPECT_EQ(nodes.nodes, (std::vector<uint64_t>{5, 128}));
  Bytes id = {3, 32};
  for (uint8_t i = 0; i < 32; ++i) id.push_back(i);
  auto id32 = decode(id, decode_sensing_scope).value().value();
  EXPECT_EQ(id32.id[31], 31);
  auto pairs = decode(Bytes{4, 1, 1, 'a', 2, 'b', 'c'}, decode_sensing_scope).value().value();
  ASSERT_EQ(pairs.pairs.size(), 1u);
  EXPECT_EQ(pairs.pairs[0], (std::pair<std::string, std::string>{"a", "bc"}));
  // Round trip through the writer.
  Bytes out;
  CompactWriter w(out);
  encode_sensing_scope(pairs, w);
  EXPECT_EQ(out, (Bytes{4, 1, 1, 'a', 2, 'b', 'c'}));
}

TEST(SensingScope, RefusesBadInputWithoutReservingByCount) {
  EXPECT_EQ(decode(Bytes{5}, decode_sensing_scope).error().kind, K::UnknownVariant);
  Bytes short_id = {3, 31};
  short_id.resize(2 + 31);
  EXPECT_EQ(decode(short_id, decode_sensing_scope).error().kind, K::LengthMismatch);
  Bytes long_id = {3, 33};
  long_id.resize(2 + 33);
  EXPECT_EQ(decode(long_id, decode_sensing_scope).error().kind, K::LengthMismatch);
  // A count of 10^9 with a short input fails at once.
  EXPECT_EQ(decode(Bytes{2, 0x80, 0x94, 0xEB, 0xDC, 0x03, 1}, decode_sensing_scope).error().kind, K::UnexpectedEnd);
  EXPECT_EQ(decode(Bytes{4, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0, 0}, decode_sensing_scope).error().kind,
            K::UnexpectedEnd);
  EXPECT_EQ(decode(Bytes{4, 1, 1, 0xFF, 0}, decode_sensing_scope).error().kind, K::InvalidUtf8);
  // No field left: absent, nothing read.
  auto absent = decode(Bytes{9, 9}, decode_sensing_scope, 0);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(Choices, TagsAndPayloads) {
  EXPECT_EQ(decode(Bytes{1, 0xFF, 0xFF, 0x03}, decode_four_way_choice).value().value(), (ChoiceValue{1, 0xFFFF}));
  EXPECT_EQ(decode(Bytes{3, 7}, decode_four_way_choice).value().value(), (ChoiceValue{3, 7}));
  EXPECT_EQ(decode(Bytes{2}, decode_four_way_choice).value().value(), (ChoiceValue{2, std::nullopt}));
  EXPECT_EQ(decode(Bytes{4}, decode_four_way_choice).error().kind, K::UnknownVariant);
  EXPECT_EQ(decode(Bytes{1, 0xFF, 0xFF, 0x04}, decode_four_way_choice).error().kind, K::VarintOverflow);  // > u16
  EXPECT_EQ(decode(Bytes{5}, decode_six_way_choice).value().value(), (ChoiceValue{5, std::nullopt}));
  EXPECT_EQ(decode(Bytes{3}, decode_six_way_choice).value().value(), (ChoiceValue{3, std::nullopt}));
  EXPECT_EQ(decode(Bytes{1, 2}, decode_six_way_choice).value().value(), (ChoiceValue{1, 2}));
  EXPECT_EQ(decode(Bytes{6}, decode_six_way_choice).error().kind, K::UnknownVariant);
  EXPECT_FALSE(decode(Bytes{}, decode_six_way_choice, 0).value().has_value());
}

TEST(OwnerCertField, ExactlyOneHundredFiftySixBytes) {
  Bytes b = {0x9C, 0x01};  // 156
  for (int i = 0; i < 156; ++i) b.push_back(static_cast<uint8_t>(i));
  auto c = decode(b, decode_owner_cert_field).value().value();
  EXPECT_EQ(c.issuer[0], 0);
  EXPECT_EQ(c.subject[0], 32);
  EXPECT_EQ(c.not_before, 0x4746454443424140ULL);
  EXPECT_EQ(c.not_after, 0x4f4e4d4c4b4a4948ULL);
  EXPECT_EQ(c.generation, 0x53525150u);
  EXPECT_EQ(c.trailing, 0x5b5a595857565554ULL);
  EXPECT_EQ(c.signature[0], 92);
  EXPECT_EQ(c.signature[63], 155);
  const auto round = c.to_bytes();
  EXPECT_TRUE(std::equal(round.begin(), round.end(), b.begin() + 2));
  for (uint8_t n : {155, 157}) {
    Bytes bad = {n, 0x01};
    bad.resize(2 + n);
    EXPECT_EQ(decode(bad, decode_owner_cert_field).error().kind, K::LengthMismatch) << int(n);
  }
}

}  // namespace sensing_fields_test
}  // namespace zor::capability
