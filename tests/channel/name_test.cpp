#include "channel/name.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace zor::channel {
namespace name_test {

using K = ChannelNameError::Kind;

struct Case {
  std::string text;
  std::optional<K> kind;  // none: valid
  std::string display;
  std::string debug;
};

TEST(ChannelName, ValidationTable) {
  const std::string upper_tail = " not allowed \u2014 channel names are lowercase only";
  const Case cases[] = {
      {"", K::Empty, "channel name is empty", "Empty"},
      {std::string(256, 'a'), K::TooLong, "channel name too long (256 > 255)", "TooLong(256)"},
      {std::string(255, 'a'), std::nullopt, "", ""},
      {"/" + std::string(299, 'a'), K::TooLong, "channel name too long (300 > 255)", "TooLong(300)"},
      {"/a", K::InvalidFormat, "invalid channel name format: must not start or end with '/'",
       "InvalidFormat(\"must not start or end with '/'\")"},
      {"a/", K::InvalidFormat, "invalid channel name format: must not start or end with '/'", ""},
      {"/", K::InvalidFormat, "invalid channel name format: must not start or end with '/'", ""},
      {"a//b", K::InvalidFormat, "invalid channel name format: must not contain '//'", ""},
      {"Abc", K::InvalidFormat, "invalid channel name format: uppercase character 'A'" + upper_tail, ""},
      {"aBc!d", K::InvalidFormat, "invalid channel name format: uppercase character 'B'" + upper_tail, ""},
      {"ab!Cd", K::InvalidChar, "invalid character '!' in channel name", "InvalidChar('!')"},
      {"caf\u00e9", K::InvalidChar, "invalid character '\u00e9' in channel name", "InvalidChar('\u00e9')"},
      {"\u00c9t\u00e9", K::InvalidChar, "invalid character '\u00c9' in channel name", ""},
      {"a b/..", K::InvalidChar, "invalid character ' ' in channel name", "InvalidChar(' ')"},
      {"a\tb", K::InvalidChar, "invalid character '\t' in channel name", "InvalidChar('\\t')"},
      {"a'b", K::InvalidChar, "invalid character ''' in channel name", "InvalidChar('\\'')"},
      {"a/./b", K::InvalidFormat, "invalid channel name format: segment \".\" is reserved",
       "InvalidFormat(\"segment \\\".\\\" is reserved\")"},
      {"a/..", K::InvalidFormat, "invalid channel name format: segment \"..\" is reserved", ""},
      {"../a", K::InvalidFormat, "invalid channel name format: segment \"..\" is reserved", ""},
      {".", K::InvalidFormat, "invalid channel name format: segment \".\" is reserved", ""},
      {"a/.../b", std::nullopt, "", ""},
      {"a/.b", std::nullopt, "", ""},
      {"x..y", std::nullopt, "", ""},
      {"svc.requests", std::nullopt, "", ""},
      {"svc.replies.7f", std::nullopt, "", ""},
      {"a-b_c/d.e", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ChannelName::make(c.text);
    if (!c.kind) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(r->str(), c.text);
      EXPECT_EQ(r->len(), c.text.size());
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, *c.kind) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
    if (!c.debug.empty()) {
      EXPECT_EQ(r.error().debug(), c.debug) << c.text;
    }
  }
}

TEST(ChannelName, AlreadyExistsIsNeverProducedByValidation) {
  auto e = ChannelNameError::already_exists("jobs");
  EXPECT_EQ(e.display(), "channel 'jobs' already exists");
  EXPECT_EQ(e.debug(), "AlreadyExists(\"jobs\")");
}

TEST(ChannelName, CopiesShareTheText) {
  auto a = ChannelName::make("metrics/cpu").value();
  auto b = a;
  EXPECT_TRUE(a.same_instance(b));
  auto c = ChannelName::make("metrics/cpu").value();
  EXPECT_EQ(a, c);
  EXPECT_FALSE(a.same_instance(c));
}

TEST(ChannelKey, SharesTheNamesTextAndHashesIt) {
  const auto name = ChannelName::make("metrics/cpu").value();
  const ChannelKey key(name);
  // printf metrics/cpu | xxhsum -H3 (Debian's xxhash 0.8.1).
  EXPECT_EQ(key.channel_hash(), 0xd2878fbc778b866full);
  // XXH3-64 of the name's bytes, one per short-input path (1..3, 4..8 and
  // 9..16 bytes), from tests/support/xxh3_reference.py; the hint is the low
  // 16 bits.
  struct Case {
    const char* name;
    uint64_t hash;
  } cases[] = {{"a/b", 0x48f71e9475860604ull}, {"orders", 0xa88ccdc9fa4974fbull}, {"road/news", 0x794da42e61234dedull}};
  for (const Case& c : cases) {
    const ChannelKey k(ChannelName::make(c.name).value());
    EXPECT_EQ(k.channel_hash(), c.hash) << c.name;
    EXPECT_EQ(k.channel_hint(), static_cast<uint16_t>(c.hash)) << c.name;
  }
  EXPECT_EQ(key.name().data(), name.str().data());  // one allocation
  EXPECT_TRUE(ChannelName::of_key(key).same_instance(name));
  EXPECT_EQ(key, ChannelKey(ChannelName::make("metrics/cpu").value()));
  EXPECT_FALSE(key == ChannelKey(ChannelName::make("metrics/mem").value()));
}

}  // namespace name_test
}  // namespace zor::channel
