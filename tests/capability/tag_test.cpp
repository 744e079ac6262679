#include <gtest/gtest.h>

#include <algorithm>

#include "capability/matcher.h"
#include "capability/tag.h"

namespace zor::capability {
namespace tag_test {

using K = Tag::Kind;

Tag P(std::string_view text) { return Tag::parse(text).value(); }

struct ParseCase {
  std::string_view text;
  K kind;
  TagAxis axis;
  std::string_view key;  // key / prefix / text
  std::string_view value;
  TagSeparator sep;
};

TEST(Tag, ParsesEachVariantAndRendersBackTheSameText) {
  const ParseCase cases[] = {
      {"hardware", K::Plain, TagAxis::Hardware, "hardware", "", TagSeparator::Equals},
      {"hardware.", K::AxisFlag, TagAxis::Hardware, "", "", TagSeparator::Equals},
      {"hardware.=x", K::AxisValue, TagAxis::Hardware, "", "x", TagSeparator::Equals},
      {"hardware.gpu", K::AxisFlag, TagAxis::Hardware, "gpu", "", TagSeparator::Equals},
      {"hardware.gpu.vram_gb=24", K::AxisValue, TagAxis::Hardware, "gpu.vram_gb", "24", TagSeparator::Equals},
      {"software.runtime.python:3.12=x", K::AxisValue, TagAxis::Software, "runtime.python", "3.12=x",
       TagSeparator::Colon},
      {"vaultmere.blob.overflow", K::AxisFlag, TagAxis::Vaultmere, "blob.overflow", "", TagSeparator::Equals},
      {"vaultmere:blob-tree-supported", K::Reserved, TagAxis::Hardware, "vaultmere:", "blob-tree-supported",
       TagSeparator::Equals},
      {"heat:", K::Reserved, TagAxis::Hardware, "heat:", "", TagSeparator::Equals},
      {"heat:blob:7", K::Reserved, TagAxis::Hardware, "heat:", "blob:7", TagSeparator::Equals},
      {"heat", K::Plain, TagAxis::Hardware, "heat", "", TagSeparator::Equals},
      {"zrpc:echo", K::Plain, TagAxis::Hardware, "zrpc:echo", "", TagSeparator::Equals},
      {"nat:open", K::Plain, TagAxis::Hardware, "nat:open", "", TagSeparator::Equals},
      {"gpu.vendor", K::Plain, TagAxis::Hardware, "gpu.vendor", "", TagSeparator::Equals},
      {"x.software.python", K::Plain, TagAxis::Hardware, "x.software.python", "", TagSeparator::Equals},
      {" hardware.gpu", K::Plain, TagAxis::Hardware, " hardware.gpu", "", TagSeparator::Equals},
      {"Hardware.gpu", K::Plain, TagAxis::Hardware, "Hardware.gpu", "", TagSeparator::Equals},
      {"hardware .gpu", K::Plain, TagAxis::Hardware, "hardware .gpu", "", TagSeparator::Equals},
      {"devices.cam:0=front", K::AxisValue, TagAxis::Devices, "cam", "0=front", TagSeparator::Colon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Tag::parse(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->kind(), c.kind);
    EXPECT_EQ(t->axis(), c.axis);
    EXPECT_EQ(t->key(), c.key);
    EXPECT_EQ(t->value(), c.value);
    EXPECT_EQ(t->separator(), c.sep);
    EXPECT_EQ(t->to_text(), c.text);
    EXPECT_EQ(Tag::parse(t->to_text()).value(), *t);
  }
}

TEST(Tag, EmptyAndReservedTextsAreRefusedWithTheirTexts) {
  EXPECT_EQ(Tag::parse("").error().display(), "capability tag must be non-empty");
  EXPECT_EQ(Tag::parse_user("").error().display(), "capability tag must be non-empty");

  auto e = Tag::parse_user("scope:region:eu").error();
  EXPECT_EQ(e.kind, TagError::Kind::ReservedPrefix);
  EXPECT_EQ(e.prefix, "scope:");
  EXPECT_EQ(e.tag, "scope:region:eu");
  EXPECT_EQ(e.display(),
            "tag \"scope:region:eu\" starts with reserved prefix \"scope:\"; user code cannot emit reserved-prefix tags");
  // Quotes and control characters inside the refused text are escaped.
  EXPECT_EQ(Tag::parse_user("causal:\"\n").error().display(),
            "tag \"causal:\\\"\\n\" starts with reserved prefix \"causal:\"; user code cannot emit reserved-prefix tags");
  // The internal parser accepts the same text.
  EXPECT_EQ(P("scope:region:eu"), Tag::reserved("scope:", "region:eu"));
  for (std::string_view p : kReservedPrefixes) {
    EXPECT_FALSE(Tag::parse_user(std::string(p) + "x").has_value()) << p;
  }
  EXPECT_TRUE(Tag::parse_user("vaultmere.x").has_value());  // the axis, not the prefix
}

TEST(Tag, SeparatorTakesPartInEqualityAndCaseIsKept) {
  EXPECT_NE(P("hardware.gpu=nvidia"), P("hardware.gpu:nvidia"));
  EXPECT_EQ(P("hardware.gpu:nvidia").to_text(), "hardware.gpu:nvidia");
  EXPECT_NE(P("GPU"), P("gpu"));
  TagSet set;
  for (auto t : {"gpu", "causal:x", "", "gpu"}) add_user_tag(set, t);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(*set.begin(), Tag::plain("gpu"));
}

TEST(Tag, SortsByVariantThenMembers) {
  std::vector<Tag> tags = {P("nat:open"), P("causal:a"), P("hardware.gpu.vram_gb=24"), P("hardware.gpu")};
  std::sort(tags.begin(), tags.end());
  std::vector<std::string> texts;
  for (const auto& t : tags) texts.push_back(t.to_text());
  EXPECT_EQ(texts, (std::vector<std::string>{"hardware.gpu", "hardware.gpu.vram_gb=24", "causal:a", "nat:open"}));
  // Within AxisValue: value before separator, equals before colon; bytewise texts.
  EXPECT_LT(P("hardware.k=v"), P("hardware.k:v"));
  EXPECT_LT(P("hardware.memory_gb=16"), P("hardware.memory_gb=8"));
  EXPECT_LT(P("software.a"), P("hardware.b=1"));  // AxisFlag before AxisValue
  EXPECT_LT(P("hardware.z"), P("software.a"));    // then axis number
}

TEST(Tag, AxisValueReadsOnlyValuedTagsOfTheAxisAndKey) {
  EXPECT_EQ(axis_value("software.os=linux", TagAxis::Software, "os"), "linux");
  EXPECT_EQ(axis_value("software.os:", TagAxis::Software, "os"), "");
  EXPECT_FALSE(axis_value("software.os", TagAxis::Software, "os"));
  EXPECT_FALSE(axis_value("hardware.os=linux", TagAxis::Software, "os"));
  EXPECT_FALSE(axis_value("software.osx=1", TagAxis::Software, "os"));
  EXPECT_FALSE(axis_value("", TagAxis::Software, "os"));
}

TEST(SemVer, ParsesFullVersionsOnlyAndOrdersByPrecedence) {
  for (auto bad : {"3.12", "1", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01", " 1.2.3", "1.2.3.4", "a.b.c", "1.2.3-a..b"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",           "1.0.0+build", "2.0.0",
                           "2.1.0",         "2.1.1",       "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(SemVer::parse(ordered[i]).value(), SemVer::parse(ordered[i + 1]).value()) << ordered[i];
  }
}

TEST(Matcher, EvaluatesEachFormOverTagTexts) {
  TagMatcher range{TagMatcher::VersionRange{"software.runtime.python", "3.0.0", "3.12.0"}};
  auto vr = compile(range).value();
  EXPECT_TRUE(vr.matches("software.runtime.python=3.12.0"));
  EXPECT_FALSE(vr.matches("software.runtime.python=3.12"));
  EXPECT_FALSE(vr.matches("software.runtime.python"));
  EXPECT_TRUE(vr.matches("software.runtime.python=3.12.0-rc1"));
  EXPECT_TRUE(vr.matches("software.runtime.python:3.0.0"));
  EXPECT_FALSE(vr.matches("software.runtime.python=3.12.1"));
  EXPECT_FALSE(vr.matches("software.runtime.python=2.9.9"));

  TagMatcher axis_key{TagMatcher::AxisKey{TagAxis::Software, "os"}};
  auto ak = compile(axis_key).value();
  EXPECT_TRUE(ak.matches("software.os"));
  EXPECT_TRUE(ak.matches("software.os=linux"));
  EXPECT_FALSE(ak.matches("hardware.os"));

  TagMatcher axis{TagMatcher::Axis{TagAxis::Devices}};
  auto ax = compile(axis).value();
  EXPECT_TRUE(ax.matches("devices.cam"));
  EXPECT_FALSE(ax.matches("devices"));

  TagMatcher prefix{TagMatcher::Prefix{""}};
  TagMatcher exact{TagMatcher::Exact{"zrpc:svc"}};
  auto pre = compile(prefix).value();
  auto ex = compile(exact).value();
  const std::vector<std::string> some = {"a", "zrpc:svc"};
  EXPECT_TRUE(pre.matches_any(some));
  EXPECT_TRUE(ex.matches_any(some));
  const std::vector<std::string> none;
  for (const CompiledMatcher* m : {&vr, &ak, &ax, &pre, &ex}) EXPECT_FALSE(m->matches_any(none));
}

TEST(Matcher, VersionRangeWithUnusableAxisOrBoundsStaysQuiet) {
  TagMatcher gpu{TagMatcher::VersionRange{"gpu.cuda", "1.0.0", std::nullopt}};
  auto c = compile(gpu).value();
  EXPECT_TRUE(std::holds_alternative<CompiledMatcher::Unmatchable>(c.v));
  EXPECT_FALSE(c.matches("gpu.cuda=1.0.0"));

  TagMatcher half{TagMatcher::VersionRange{"software.x", "1.2", "2.0.0"}};
  auto h = compile(half).value();
  const auto& r = std::get<CompiledMatcher::VersionRange>(h.v);
  EXPECT_FALSE(r.min.has_value());
  ASSERT_TRUE(r.max.has_value());
  EXPECT_TRUE(h.matches("software.x=0.0.1"));
  EXPECT_FALSE(h.matches("software.x=2.0.1"));
}

TEST(Matcher, RegexIsRefusedNamingThePatternAndTheOtherMatchers) {
  auto e = compile(TagMatcher{TagMatcher::Regex{"^gpu\"x"}}).error();
  EXPECT_TRUE(e.starts_with("TagMatcher::Regex { pattern: \"^gpu\\\"x\" }")) << e;
  EXPECT_NE(e.find("(Exact / Prefix / Axis / AxisKey / VersionRange)"), std::string::npos) << e;
}

TEST(Matcher, AxisKeySplitsAtTheFirstDotOnly) {
  auto sp = parse_axis_key("software.python").value();
  EXPECT_EQ(sp.first, TagAxis::Software);
  EXPECT_EQ(sp.second, "python");
  EXPECT_FALSE(parse_axis_key("software"));
  EXPECT_FALSE(parse_axis_key("os.linux"));
  EXPECT_FALSE(parse_axis_key("x.software.python"));
  auto h = parse_axis_key("hardware.").value();
  EXPECT_EQ(h.first, TagAxis::Hardware);
  EXPECT_EQ(h.second, "");
  EXPECT_EQ(parse_axis_key("devices.a.b")->second, "a.b");
}

TEST(BucketKeys, EachGroupingGivesItsKeys) {
  CapabilityFoldRecord e;
  e.class_id = 255;
  e.state = 2;
  e.tags = {"model", "model.llama:7b", "model.llama=x", "model.mistral", "models.x", "model.", "model..x",
            "hardware.gpu.vendor=nvidia", "hardware.gpu.vendor:amd", "hardware.gpu.vendor", "hardware.gpu.vendor=nvidia"};
  EXPECT_EQ(GroupBy{GroupBy::Class{}}.bucket_keys(e, 0), std::vector<std::string>{"0xff"});
  e.class_id = 0;
  EXPECT_EQ(GroupBy{GroupBy::Class{}}.bucket_keys(e, 0), std::vector<std::string>{"0x0"});
  EXPECT_EQ(GroupBy{GroupBy::State{}}.bucket_keys(e, 0), std::vector<std::string>{"reserved"});
  EXPECT_EQ(GroupBy{GroupBy::Region{}}.bucket_keys(e, 0), std::vector<std::string>{"(none)"});
  e.region = "eu";
  EXPECT_EQ(GroupBy{GroupBy::Region{}}.bucket_keys(e, 0), std::vector<std::string>{"eu"});
  EXPECT_EQ(GroupBy{GroupBy::Publisher{}}.bucket_keys(e, 0xABCDEF0123ULL), std::vector<std::string>{"0xabcdef0123"});
  EXPECT_EQ(GroupBy{GroupBy::TagStem{"model"}}.bucket_keys(e, 0),
            (std::vector<std::string>{"(present)", "llama", "mistral"}));
  EXPECT_EQ((GroupBy{GroupBy::TagValue{TagAxis::Hardware, "gpu.vendor"}}.bucket_keys(e, 0)),
            (std::vector<std::string>{"amd", "nvidia"}));
  CapabilityFoldRecord bare;
  EXPECT_TRUE(GroupBy{GroupBy::TagStem{"model"}}.bucket_keys(bare, 0).empty());
  EXPECT_TRUE((GroupBy{GroupBy::TagValue{TagAxis::Hardware, "x"}}.bucket_keys(bare, 0).empty()));
}

}  // namespace tag_test
}  // namespace zor::capability
