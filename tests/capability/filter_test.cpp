#include <gtest/gtest.h>

#include "capability/filter.h"

namespace zor::capability {
namespace filter_test {

CapabilitySet set_of(std::initializer_list<std::string_view> texts) {
  CapabilitySet s;
  for (auto t : texts) s.tags.insert(Tag::parse(t).value());
  return s;
}

TEST(CapabilityFilter, EmptyFilterMatchesEverythingAndHasAnEmptyPrefilter) {
  CapabilityFilter f;
  EXPECT_TRUE(f.matches(CapabilitySet{}));
  EXPECT_TRUE(f.matches(set_of({"x", "hardware.gpu"})));
  EXPECT_EQ(f.required_tags(), CapabilityIndexQuery{});
}

TEST(CapabilityFilter, PrefilterGroupsInOrder) {
  CapabilityFilter f;
  f.require_tags = {"zrpc:svc", "hardware.gpu:x"};
  f.require_models = {"a", "b"};
  f.require_tools = {"t"};
  f.require_gpu = true;
  f.gpu_vendor = GpuVendor::Nvidia;
  f.min_memory_gb = 8;
  CapabilityIndexQuery want;
  want.all_tags = {"zrpc:svc", "hardware.gpu:x"};
  want.tag_groups = {{"model:a", "model:b"}, {"tool:t"}, {"gpu:present"}, {"gpu:vendor:nvidia"}};
  EXPECT_EQ(f.required_tags(), want);
}

TEST(CapabilityFilter, MatchesTable) {
  struct Case {
    const char* what;
    CapabilityFilter filter;
    std::initializer_list<std::string_view> tags;
    bool want;
  };
  auto F = [](auto fill) {
    CapabilityFilter f;
    fill(f);
    return f;
  };
  const Case cases[] = {
      {"empty required tag", F([](auto& f) { f.require_tags = {""}; }), {"x"}, false},
      {"colon matches equals", F([](auto& f) { f.require_tags = {"hardware.gpu.vendor:nvidia"}; }),
       {"hardware.gpu.vendor=nvidia"}, true},
      {"vendor needs equals", F([](auto& f) { f.gpu_vendor = GpuVendor::Nvidia; }), {"hardware.gpu.vendor:nvidia"},
       false},
      {"vendor with equals", F([](auto& f) { f.gpu_vendor = GpuVendor::Nvidia; }), {"hardware.gpu.vendor=nvidia"},
       true},
      {"unknown vendor asks for unknown", F([](auto& f) { f.gpu_vendor = GpuVendor::Unknown; }),
       {"hardware.gpu.vendor=nvidia"}, false},
      {"required plain missing", F([](auto& f) { f.require_tags = {"a", "b"}; }), {"a"}, false},
      {"second model offered", F([](auto& f) { f.require_models = {"x", "y"}; }), {"software.model.3.id=y"}, true},
      {"model field nested", F([](auto& f) { f.require_models = {"y"}; }), {"software.model.0.x.id=y"}, false},
      {"tool in empty slot", F([](auto& f) { f.require_tools = {"t"}; }), {"software.tool..tool_id=t"}, true},
      {"tool missing", F([](auto& f) { f.require_tools = {"t"}; }), {"software.tool.0.name=t"}, false},
      {"memory 0 without tag", F([](auto& f) { f.min_memory_gb = 0; }), {}, true},
      {"memory 1 without tag", F([](auto& f) { f.min_memory_gb = 1; }), {}, false},
      {"memory 64.5 reads 0", F([](auto& f) { f.min_memory_gb = 1; }), {"hardware.memory_gb=64.5"}, false},
      {"memory enough", F([](auto& f) { f.min_memory_gb = 16; }), {"hardware.memory_gb=+16"}, true},
      {"gpu flag", F([](auto& f) { f.require_gpu = true; }), {"hardware.gpu"}, true},
      {"gpu value is not the flag", F([](auto& f) { f.require_gpu = true; }), {"hardware.gpu=1"}, false},
      {"vram 24 of 24", F([](auto& f) { f.min_vram_gb = 24; }), {"hardware.gpu.vram_gb=24"}, true},
      {"vram 16 of 24", F([](auto& f) { f.min_vram_gb = 24; }), {"hardware.gpu.vram_gb=16"}, false},
      {"context enough", F([](auto& f) { f.min_context_length = 4096; }),
       {"software.model.0.context_length=1024", "software.model.1.context_length=8192"}, true},
      {"context short", F([](auto& f) { f.min_context_length = 4096; }), {"software.model.0.context_length=1024"},
       false},
      {"modality of second model", F([](auto& f) { f.require_modalities = {Modality::Image}; }),
       {"software.model.0.modalities=text", "software.model.1.modalities=image"}, true},
      {"modalities across models", F([](auto& f) { f.require_modalities = {Modality::Image, Modality::Audio}; }),
       {"software.model.0.modalities=audio", "software.model.1.modalities=image"}, true},
      {"no models", F([](auto& f) { f.require_modalities = {Modality::Text}; }), {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter.matches(set_of(c.tags)), c.want) << c.what;
  }
}

TEST(CapabilityFilter, HasSlotFieldConsidersOnlyTheFirstDot) {
  CapabilitySet s = set_of({"software.model.0.id=a", "software.model.0.x.id=b", "hardware.model.0.id=c",
                            "software.model.1.id:d"});
  EXPECT_TRUE(has_slot_field(s.tags, "model.", "id", "a"));
  EXPECT_FALSE(has_slot_field(s.tags, "model.", "id", "b"));
  EXPECT_FALSE(has_slot_field(s.tags, "model.", "id", "c"));
  EXPECT_TRUE(has_slot_field(s.tags, "model.", "id", "d"));
}

TEST(CapabilityFilter, TagsOfferByTextOrToolId) {
  const std::vector<std::string> tags = {"zrpc:svc", "software.tool.0.tool_id=search", "software.tool.0.x.tool_id=n"};
  EXPECT_TRUE(tags_offer(tags, "zrpc:svc"));
  EXPECT_TRUE(tags_offer(tags, "search"));
  EXPECT_FALSE(tags_offer(tags, "n"));
  EXPECT_FALSE(tags_offer(tags, "other"));
  EXPECT_FALSE(tags_offer(std::vector<std::string>{}, ""));
}

TEST(CapabilityFilter, JsonForm) {
  auto f = CapabilityFilter::parse_json(
               "{\"require_tags\":[\"a\"],\"gpu_vendor\":\"NVIDIA\",\"min_vram_gb\":8,"
               "\"require_modalities\":[\"Tool-Use\",\"image\"],\"require_gpu\":true}")
               .value();
  EXPECT_EQ(f.require_tags, std::vector<std::string>{"a"});
  EXPECT_EQ(f.gpu_vendor, GpuVendor::Nvidia);
  EXPECT_EQ(f.min_vram_gb, 8u);
  EXPECT_TRUE(f.require_gpu);
  EXPECT_EQ(f.require_modalities, (std::vector<Modality>{Modality::ToolUse, Modality::Image}));
  EXPECT_EQ(CapabilityFilter::parse_json("{\"gpu_vendor\":\"matrox\"}").value().gpu_vendor, GpuVendor::Unknown);
  EXPECT_TRUE(CapabilityFilter::parse_json("{\"require_modalities\":[\"smell\"]}").error().starts_with(
      "unknown variant `smell`, expected one of"));
  EXPECT_EQ(CapabilityFilter::parse_json("{\"min_memory_gb\":-1}").error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(CapabilitySearchError{CapabilitySearchError::Kind::NoMatchingNode}.display(),
            std::string("no nodes match capability requirements"));
  EXPECT_EQ(CapabilitySearchError{CapabilitySearchError::Kind::IndexUnavailable}.display(),
            std::string("capability index unavailable"));
}

TEST(ScopeFilter, AdmitsTable) {
  using K = ScopeFilter::Kind;
  const ScopeFilter any{K::Any, {}}, global{K::GlobalOnly, {}}, tenant_t{K::Tenant, {"t"}}, region_r{K::Region, {"r"}},
      tenants{K::Tenants, {"x", "t"}}, regions{K::Regions, {"r"}}, no_tenants{K::Tenants, {}};
  struct Case {
    std::vector<std::string> tags;
    bool any, global, tenant, region;
  };
  const Case cases[] = {
      {{}, true, true, true, true},
      {{"scope:subnet-local"}, false, false, false, false},
      {{"scope:tenant:t", "scope:subnet-local"}, false, false, false, false},
      {{"scope:tenant:t"}, true, false, true, false},
      {{"scope:tenant:u"}, true, false, false, false},
      {{"scope:region:r"}, true, false, false, true},
      {{"scope:tenant:t", "scope:region:s"}, true, false, true, false},
      {{"scope:tenant:u", "scope:region:r"}, true, false, false, true},
      {{"scope:tenant:", "scope:region:"}, true, true, true, true},
      {{"scope:subnet-local-x"}, true, true, true, true},
      {{"scope:tenant:u", "scope:tenant:t"}, true, false, true, false},
      {{"scope:tenant:T"}, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tags));
    EXPECT_EQ(scope_admits(any, c.tags), c.any);
    EXPECT_EQ(scope_admits(global, c.tags), c.global);
    EXPECT_EQ(scope_admits(tenant_t, c.tags), c.tenant);
    EXPECT_EQ(scope_admits(tenants, c.tags), c.tenant);
    EXPECT_EQ(scope_admits(region_r, c.tags), c.region);
    EXPECT_EQ(scope_admits(regions, c.tags), c.region);
  }
  EXPECT_FALSE(scope_admits(ScopeFilter{K::SameSubnet, {}}, std::vector<std::string>{}));
  EXPECT_TRUE(scope_admits(no_tenants, std::vector<std::string>{}));
  EXPECT_FALSE(scope_admits(no_tenants, std::vector<std::string>{"scope:tenant:t"}));
}

TEST(ScopeFilter, JsonKindsAndRefusals) {
  using K = ScopeFilter::Kind;
  struct Case {
    const char* json;
    K kind;
    std::vector<std::string> ids;
  };
  const Case ok[] = {
      {"{\"kind\":\"any\"}", K::Any, {}},
      {"{\"kind\":\"global_only\"}", K::GlobalOnly, {}},
      {"{\"kind\":\"globalOnly\"}", K::GlobalOnly, {}},
      {"{\"kind\":\"same_subnet\"}", K::SameSubnet, {}},
      {"{\"kind\":\"sameSubnet\"}", K::SameSubnet, {}},
      {"{\"kind\":\"tenant\",\"tenant\":\"a\"}", K::Tenant, {"a"}},
      {"{\"kind\":\"tenants\",\"tenants\":[\"c\",\"a\",\"b\"]}", K::Tenants, {"c", "a", "b"}},
      {"{\"kind\":\"region\",\"region\":\"eu\"}", K::Region, {"eu"}},
      {"{\"kind\":\"regions\",\"regions\":[\"eu\"]}", K::Regions, {"eu"}},
  };
  for (const auto& c : ok) {
    auto f = ScopeFilter::parse_json(c.json).value();
    EXPECT_EQ(f.kind, c.kind) << c.json;
    EXPECT_EQ(f.ids, c.ids) << c.json;
  }
  EXPECT_EQ(ScopeFilter::parse_json("{\"kind\":\"planet\"}").error(),
            "unknown scope filter kind \"planet\"; expected one of: any, global_only, same_subnet, tenant, tenants, "
            "region, regions");
  for (const char* j : {"{\"kind\":\"tenant\"}", "{\"kind\":\"tenant\",\"tenant\":\"\"}"}) {
    EXPECT_EQ(ScopeFilter::parse_json(j).error(),
              "scope filter {'kind': 'tenant'} requires a non-empty 'tenant'; refusing to widen the query to the whole "
              "mesh")
        << j;
  }
  EXPECT_EQ(ScopeFilter::parse_json("{\"kind\":\"regions\",\"regions\":[]}").error(),
            "scope filter {'kind': 'regions'} requires a non-empty 'regions'; refusing to widen the query to the whole "
            "mesh");
  EXPECT_EQ(ScopeFilter::parse_json("{}").error(), "missing field `kind`");
}

}  // namespace filter_test
}  // namespace zor::capability
