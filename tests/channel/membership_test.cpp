#include "channel/membership.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace zor::channel {
namespace membership_test {

using K = MembershipDecodeError::Kind;

ChannelName name(std::string_view s) { return *ChannelName::make(s); }

std::vector<uint8_t> bytes(std::string_view hex_text) {
  std::string compact;
  for (char c : hex_text)
    if (c != ' ') compact.push_back(c);
  return *hex_decode(compact);
}

std::vector<uint8_t> encoded(const MembershipMessage& m) { return *m.encode(); }

TEST(Membership, EncodesTheDocumentedBytes) {
  EXPECT_EQ(encoded(MembershipUnsubscribe{name("a"), 1}), bytes("01 0100000000000000 01 61"));
  EXPECT_EQ(encoded(MembershipSubscribe{name("a"), 1, std::nullopt, std::nullopt}),
            bytes("00 0100000000000000 01 61 0000"));
  EXPECT_EQ(encoded(MembershipSubscribe{name("ab"), 0x0102, std::vector<uint8_t>{9, 8, 7}, "g"}),
            bytes("00 0201000000000000 02 6162 0300 090807 01 67"));
  EXPECT_EQ(encoded(MembershipAck{0xfffffffffffffffe, true, std::nullopt}), bytes("02 feffffffffffffff 01 00"));
  EXPECT_EQ(encoded(MembershipAck{5, false, MembershipRejectReason::IdentityNotEstablished}),
            bytes("02 0500000000000000 00 05"));
}

TEST(Membership, RoundTripsEveryShape) {
  std::vector<uint8_t> big_token(65535, 0xAB);
  const MembershipMessage cases[] = {
      MembershipSubscribe{name("news"), 7, std::nullopt, std::nullopt},
      MembershipSubscribe{name("sensors/temp"), 8, big_token, std::nullopt},
      MembershipSubscribe{name("x"), 9, std::nullopt, "workers"},
      MembershipUnsubscribe{name("a.b_c-d"), UINT64_MAX},
      MembershipAck{1, true, std::nullopt},
      MembershipAck{2, true, MembershipRejectReason::RateLimited},
      MembershipAck{3, false, MembershipRejectReason::Unauthorized},
  };
  for (const auto& m : cases) {
    auto wire = *m.encode();
    auto back = MembershipMessage::decode(wire);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back->encode(), wire);
    EXPECT_EQ(back->nonce(), m.nonce());
  }
}

TEST(Membership, DecodingReadsTheOptionalTails) {
  struct Case {
    const char* hex;
    bool token, group;
  } cases[] = {
      {"00 0100000000000000 01 61", false, false},            // ends after the name
      {"00 0100000000000000 01 61 0000", false, false},       // zero token length
      {"00 0100000000000000 01 61 0000 00", false, false},    // zero group length
      {"00 0100000000000000 01 61 0100 ff", true, false},     // a token, no group byte
      {"00 0100000000000000 01 61 0000 02 6869", false, true},
  };
  for (const auto& c : cases) {
    auto m = MembershipMessage::decode(bytes(c.hex));
    ASSERT_TRUE(m) << c.hex << ": " << m.error().display();
    const auto& s = std::get<MembershipSubscribe>(m->get());
    EXPECT_EQ(s.channel.str(), "a");
    EXPECT_EQ(s.token.has_value(), c.token) << c.hex;
    EXPECT_EQ(s.queue_group.has_value(), c.group) << c.hex;
  }
}

TEST(Membership, AckReasonsReadByAcceptance) {
  auto ack = [](uint8_t accepted, uint8_t reason) {
    auto b = bytes("02 0100000000000000");
    b.push_back(accepted);
    b.push_back(reason);
    return MembershipMessage::decode(b);
  };
  auto refused_9 = ack(0, 9);
  ASSERT_TRUE(refused_9);
  EXPECT_FALSE(std::get<MembershipAck>(refused_9->get()).reason);  // unknown reason reads as none
  auto refused_2 = ack(0, 2);
  ASSERT_TRUE(refused_2);
  EXPECT_EQ(std::get<MembershipAck>(refused_2->get()).reason, MembershipRejectReason::UnknownChannel);
  auto accepted_with_reason = ack(1, 5);
  ASSERT_TRUE(accepted_with_reason);
  EXPECT_TRUE(std::get<MembershipAck>(accepted_with_reason->get()).accepted);
  EXPECT_EQ(ack(1, 9).error(), (MembershipDecodeError{K::InvalidByte, {}, 9}));
  EXPECT_EQ(ack(2, 0).error(), (MembershipDecodeError{K::InvalidByte, {}, 2}));
}

TEST(Membership, DecodeErrorsInCheckOrder) {
  struct Case {
    const char* hex;
    K kind;
    std::string display;
  } cases[] = {
      {"", K::Malformed, "membership: malformed: empty message"},
      {"03", K::InvalidByte, "membership: invalid byte 0x03"},
      {"02 0100000000000000 01", K::Malformed, "membership: malformed: ack"},
      {"02 0100000000000000 01 00 00", K::Malformed, "membership: malformed: trailing bytes after ack"},
      {"01 0100000000000000", K::Malformed, "membership: malformed: subscribe header"},
      {"00 0100000000000000 00", K::Malformed, "membership: malformed: empty channel name"},
      {"00 0100000000000000 05 6162", K::ShortField, "membership: field of 5 bytes but 2 left"},
      {"00 0100000000000000 02 c328", K::Malformed, "membership: malformed: non-utf8 channel name"},
      {"00 0100000000000000 01 41", K::ChannelName, ""},  // upper case: valid UTF-8, not a name
      {"01 0100000000000000 01 61 00", K::Malformed, "membership: malformed: trailing bytes after unsubscribe"},
      {"00 0100000000000000 01 61 00", K::Malformed, "membership: malformed: subscribe token length prefix"},
      {"00 0100000000000000 01 61 0400 0102", K::ShortField, "membership: field of 4 bytes but 2 left"},
      {"00 0100000000000000 01 61 0000 00 00", K::Malformed,
       "membership: malformed: trailing bytes after subscribe queue-group"},
      {"00 0100000000000000 01 61 0000 03 6162", K::ShortField, "membership: field of 3 bytes but 2 left"},
      {"00 0100000000000000 01 61 0000 01 c3", K::Malformed,
       "membership: malformed: non-utf8 subscribe queue-group name"},
  };
  for (const auto& c : cases) {
    auto m = MembershipMessage::decode(bytes(c.hex));
    ASSERT_FALSE(m) << c.hex;
    EXPECT_EQ(m.error().kind, c.kind) << c.hex;
    if (!c.display.empty()) {
      EXPECT_EQ(m.error().display(), c.display) << c.hex;
    }
  }
}

TEST(Membership, LongQueueGroupsAreCutAndACutCharacterIsRefused) {
  // 254 ASCII bytes then a two-byte character: the cut at 255 splits it.
  std::string group(254, 'q');
  group += "\xc3\xa9";
  auto wire = *MembershipMessage(MembershipSubscribe{name("a"), 1, std::nullopt, group}).encode();
  EXPECT_EQ(wire.size(), 9u + 2 + 2 + 1 + 255);
  auto back = MembershipMessage::decode(wire);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().what, "non-utf8 subscribe queue-group name");
}

TEST(Membership, ATokenTheLengthCannotDescribeIsRefused) {
  std::vector<uint8_t> token(65536, 1);
  auto r = MembershipMessage(MembershipSubscribe{name("a"), 1, token, std::nullopt}).encode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "membership token of 65536 bytes exceeds the limit of 65535");
}

TEST(Membership, ReasonTextForms) {
  EXPECT_EQ(optional_reason_text(std::nullopt), "None");
  const std::pair<MembershipRejectReason, const char*> cases[] = {
      {MembershipRejectReason::Unauthorized, "Some(Unauthorized)"},
      {MembershipRejectReason::UnknownChannel, "Some(UnknownChannel)"},
      {MembershipRejectReason::RateLimited, "Some(RateLimited)"},
      {MembershipRejectReason::TooManyChannels, "Some(TooManyChannels)"},
      {MembershipRejectReason::IdentityNotEstablished, "Some(IdentityNotEstablished)"},
  };
  for (auto [r, text] : cases) EXPECT_EQ(optional_reason_text(r), text);
}

}  // namespace membership_test
}  // namespace zor::channel
