#include <gtest/gtest.h>

#include <algorithm>

#include "capability/capability_set.h"

namespace zor::capability {
namespace capability_set_test {

Tag P(std::string_view text) { return Tag::parse(text).value(); }

std::vector<std::string> sorted_texts(const CapabilitySet& s) {
  std::vector<std::string> out;
  for (const auto& t : s.tags) out.push_back(t.to_text());
  std::sort(out.begin(), out.end());
  return out;
}

CapabilitySet set_of(std::initializer_list<std::string_view> texts) {
  CapabilitySet s;
  for (auto t : texts) s.tags.insert(P(t));
  return s;
}

TEST(CapabilitySet, HardwareRendersItsKeysAndLeavesLimits) {
  CapabilitySet s;
  CapabilityLimits l;
  l.rate_limit_rpm = 60;
  s.set_limits(l);
  HardwareCapabilities hw;
  hw.cpu_cores = 8;
  hw.memory_gb = 16;
  hw.storage_gb = UINT64_MAX;
  hw.gpu = GpuInfo{GpuVendor::Nvidia, "RTX 4090", 24, 0, 512, 826};
  s.set_hardware(hw);
  EXPECT_EQ(sorted_texts(s), (std::vector<std::string>{
                                 "hardware.cpu_cores=8", "hardware.gpu", "hardware.gpu.fp16_tflops_x10=826",
                                 "hardware.gpu.model=RTX 4090", "hardware.gpu.tensor_cores=512",
                                 "hardware.gpu.vendor=nvidia", "hardware.gpu.vram_gb=24",
                                 "hardware.limits.rate_limit_rpm=60", "hardware.memory_gb=16",
                                 "hardware.storage_gb=18446744073709551615"}));
  // A GPU whose members say nothing gives only the flag; none removes it.
  hw = {};
  hw.gpu = GpuInfo{};
  s.set_hardware(hw);
  EXPECT_EQ(sorted_texts(s), (std::vector<std::string>{"hardware.gpu", "hardware.limits.rate_limit_rpm=60"}));
  s.set_hardware({});
  EXPECT_EQ(sorted_texts(s), (std::vector<std::string>{"hardware.limits.rate_limit_rpm=60"}));
  s.set_limits({});
  EXPECT_TRUE(s.tags.empty());
}

TEST(CapabilitySet, SoftwareKeepsModelAndToolTags) {
  CapabilitySet s = set_of({"software.model.0.id=a", "software.tool.0.tool_id=t", "software.os=mac", "zrpc:svc"});
  SoftwareCapabilities sw;
  sw.os = "linux";
  sw.runtimes = {{"python", "3.12"}, {"", "1"}, {"a.b", "1"}, {"a:b", "1"}, {"a=b", "1"}, {"node", ""}};
  sw.cuda_version = "";
  sw.drivers = {{"nv", "550"}};
  s.set_software(sw);
  EXPECT_EQ(sorted_texts(s), (std::vector<std::string>{"software.cuda_version=", "software.driver.nv=550",
                                                        "software.model.0.id=a", "software.os=linux",
                                                        "software.runtime.node=", "software.runtime.python=3.12",
                                                        "software.tool.0.tool_id=t", "zrpc:svc"}));
}

TEST(CapabilitySet, ModelsRenderBySlotAndDecodeBack) {
  CapabilitySet s;
  ModelCapability m;
  m.model_id = "llama";
  m.quantization = "";
  m.modalities = {Modality::Image, Modality::Text};
  m.context_length = 8192;
  s.replace_models({m});
  EXPECT_EQ(sorted_texts(s),
            (std::vector<std::string>{"software.model.0.context_length=8192", "software.model.0.id=llama",
                                      "software.model.0.modalities=image,text", "software.model.0.quantization="}));
  CapabilityView v(s);
  ASSERT_EQ(v.models().size(), 1u);
  EXPECT_EQ(v.models()[0], m);
}

TEST(CapabilitySet, ToolsReplaceTagsAndSchemas) {
  CapabilitySet s;
  ToolCapability a{"A", "alpha", "1.0.0", {}, "{\"a\":1}", std::nullopt, 0, true};
  ToolCapability b{"B", "", "", {"x", "y"}, "{\"b\":1}", "{\"o\":1}", 5, false};
  s.set_tools({a, b});
  EXPECT_EQ(s.metadata.size(), 3u);
  EXPECT_TRUE(s.tags.contains(P("software.tool.1.stateless=false")));
  EXPECT_TRUE(s.tags.contains(P("software.tool.1.requires=x,y")));
  EXPECT_TRUE(s.tags.contains(P("software.tool.1.estimated_time_ms=5")));
  ToolCapability b2{"B", "", "2.0.0", {}, std::nullopt, "{\"o\":2}", 0, true};
  s.set_tools({b2});
  EXPECT_EQ(sorted_texts(s), (std::vector<std::string>{"software.tool.0.stateless=true", "software.tool.0.tool_id=B",
                                                        "software.tool.0.version=2.0.0"}));
  EXPECT_EQ(s.metadata, (std::map<std::string, std::string>{{"tool::B::input_schema", "{\"b\":1}"},
                                                            {"tool::B::output_schema", "{\"o\":2}"}}));
  // An empty tool id: no tool_id tag, schemas under the empty id.
  ToolCapability anon;
  anon.tool_id = "";
  anon.input_schema = "{}";
  anon.output_schema = "{}";
  s.set_tools({anon});
  EXPECT_TRUE(s.metadata.contains("tool::::input_schema"));
  EXPECT_TRUE(s.metadata.contains("tool::::output_schema"));
  EXPECT_FALSE(s.metadata.contains("tool::B::input_schema"));
}

TEST(CapabilitySet, UserTagsCannotForgeReservedPrefixes) {
  CapabilitySet s = CapabilitySet{}.with_tag("scope:region:eu").with_tag("").with_tag("gpu-fast");
  EXPECT_EQ(sorted_texts(s), std::vector<std::string>{"gpu-fast"});
  s = std::move(s).with_subnet_local_scope();
  EXPECT_TRUE(s.tags.contains(Tag::reserved("scope:", "subnet-local")));
  s = std::move(s).without_tag("scope:subnet-local").without_tag("gpu-fast");
  EXPECT_EQ(sorted_texts(s), std::vector<std::string>{"scope:subnet-local"});
}

TEST(CapabilitySet, WithModelAndWithToolRenumberSlots) {
  CapabilitySet s = set_of({"software.model.0.id=a", "software.model.5.id=b", "software.tool.3.name=t"});
  ModelCapability c;
  c.model_id = "c";
  s = std::move(s).with_model(c);
  EXPECT_TRUE(s.tags.contains(P("software.model.1.id=b")));
  EXPECT_TRUE(s.tags.contains(P("software.model.2.id=c")));
  EXPECT_FALSE(s.tags.contains(P("software.model.5.id=b")));
  // The described tool had no version tag: it comes back with "1.0.0".
  CapabilitySet t = set_of({"software.tool.0.tool_id=x"});
  t = std::move(t).with_tool(ToolCapability{"y", "", "", {}, std::nullopt, std::nullopt, 0, true});
  EXPECT_TRUE(t.tags.contains(P("software.tool.0.version=1.0.0")));
  EXPECT_TRUE(t.tags.contains(P("software.tool.1.tool_id=y")));
}

TEST(CapabilitySet, JsonIsCanonicalWhateverTheInsertionOrder) {
  CapabilitySet a = set_of({"b", "a", "ab"});
  a.metadata["z"] = "1";
  a.metadata["a\"\n"] = "\x01/\x7f";
  CapabilitySet b = set_of({"ab", "b", "a"});
  b.metadata["a\"\n"] = "\x01/\x7f";
  b.metadata["z"] = "1";
  const std::string want = "{\"tags\":[\"a\",\"ab\",\"b\"],\"metadata\":{\"a\\\"\\n\":\"\\u0001/\x7f\",\"z\":\"1\"}}";
  EXPECT_EQ(a.to_json(), want);
  EXPECT_EQ(b.to_json(), want);
  EXPECT_EQ(CapabilitySet{}.to_json(), "{\"tags\":[],\"metadata\":{}}");
  EXPECT_EQ(read_capability_set(want).value(), a);
}

TEST(CapabilitySet, ReaderFormsAndFailures) {
  EXPECT_EQ(read_capability_set("{}").value(), CapabilitySet{});
  EXPECT_EQ(read_capability_set("{\"tags\":[\"x\",\"x\"],\"other\":[1,{}]}").value(), set_of({"x"}));
  EXPECT_EQ(read_capability_set("[[\"x\"],{\"k\":\"v\",\"k\":\"w\"}]").value().metadata.at("k"), "w");
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"{\"tags\":[\"\"]}", "capability tag must be non-empty at line 1 column 9"},
      {"{\"tags\":[],\"tags\":[]}", "duplicate field `tags` at line 1 column 12"},
      {"{\"metadata\":{},\"metadata\":{}}", "duplicate field `metadata` at line 1 column 16"},
      {"{\"tags\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"{\"tags\":\"x\"}", "invalid type: string \"x\", expected a sequence at line 1 column 9"},
      {"{\"metadata\":{\"k\":null}}", "invalid type: null, expected a string at line 1 column 13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_capability_set(c.json).error(), c.error) << c.json;
  }
  EXPECT_TRUE(read_capability_set("{\"tags\":[]} x").error().starts_with("trailing characters at line 1"));
}

TEST(CapabilityView, DecodesHardwareWithTheNumberRule) {
  struct Case {
    std::initializer_list<std::string_view> tags;
    uint16_t cores;
    uint32_t memory;
  };
  const Case cases[] = {
      {{"hardware.cpu_cores=70000"}, 0, 0},
      {{"hardware.cpu_cores=+8"}, 8, 0},
      {{"hardware.cpu_cores=-8"}, 0, 0},
      {{"hardware.cpu_cores"}, 0, 0},
      {{"hardware.memory_gb=16", "hardware.memory_gb=8"}, 0, 8},  // "8" sorts after "16"
  };
  for (const auto& c : cases) {
    CapabilitySet s = set_of(c.tags);
    CapabilityView v(s);
    EXPECT_EQ(v.hardware().cpu_cores, c.cores);
    EXPECT_EQ(v.hardware().memory_gb, c.memory);
    EXPECT_FALSE(v.hardware().gpu);
  }
  CapabilitySet s = set_of({"hardware.gpu.vram_gb=24", "hardware.gpu.vendor=NVIDIA"});
  CapabilityView v(s);
  ASSERT_TRUE(v.hardware().gpu);
  EXPECT_EQ(v.hardware().gpu->vram_gb, 24u);
  EXPECT_EQ(v.hardware().gpu->vendor, GpuVendor::Unknown);
}

TEST(CapabilityView, DecodesModelsBySlotNumber) {
  CapabilitySet s = set_of({"software.model.10.id=ten", "software.model.1.id=one", "software.model.0.id=zero",
                            "software.model.01.family=f", "software.model.x.id=a", "software.model..id=a",
                            "software.model.id=a", "software.model.0.modalities=video,foo,,text",
                            "software.model.0.loaded=yes", "software.model.1.loaded=true"});
  CapabilityView v(s);
  const auto& m = v.models();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].model_id, "zero");
  EXPECT_EQ(m[0].modalities,
            (std::vector<Modality>{Modality::Video, Modality::Text, Modality::Text, Modality::Text}));
  EXPECT_FALSE(m[0].loaded);
  EXPECT_EQ(m[1].model_id, "one");
  EXPECT_EQ(m[1].family, "f");
  EXPECT_TRUE(m[1].loaded);
  EXPECT_EQ(m[2].model_id, "ten");

  CapabilitySet lone = set_of({"software.model.3.foo=x"});
  CapabilityView lv(lone);
  ASSERT_EQ(lv.models().size(), 1u);
  EXPECT_EQ(lv.models()[0], ModelCapability{});
}

TEST(ToolsFromTags, SlotsFieldsAndDefaults) {
  std::vector<Tag> tags = {P("software.tool.1.tool_id=b"), P("software.tool.0.tool_id=a"),
                           P("software.tool.3.name=n"),    P("software.tool.x.name=q"),
                           P("software.tool..name=q"),     P("software.tool.5"),
                           P("software.tool.+7.name=s"),   P("software.tool.0.requires=a,,b"),
                           P("software.tool.1.requires="), P("software.tool.0.estimated_time_ms=4294967296"),
                           P("software.tool.1.estimated_time_ms=+15"), P("software.tool.1.stateless=TRUE"),
                           P("hardware.tool.0.tool_id=hw")};
  auto tools = tools_from_tags(tags);
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].tool_id, "a");
  EXPECT_EQ(tools[0].requires_, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(tools[0].estimated_time_ms, 0u);
  EXPECT_EQ(tools[1].tool_id, "b");
  EXPECT_TRUE(tools[1].requires_.empty());
  EXPECT_EQ(tools[1].estimated_time_ms, 15u);
  EXPECT_FALSE(tools[1].stateless);
  EXPECT_EQ(tools[2], (ToolCapability{"", "n", "1.0.0", {}, std::nullopt, std::nullopt, 0, true}));
  EXPECT_EQ(tools[3].name, "s");
}

TEST(Summary, WordAndFingerprintMatchPublishedValues) {
  EXPECT_EQ(capability_summary_word(CapabilitySet{}), 0u);
  EXPECT_EQ(capability_fingerprint(CapabilitySet{}), 0xd7e4fcfa299d713dULL);
  CapabilitySet s = set_of({"hardware.memory_gb=16", "hardware.gpu", "software.model.0.id=m"});
  EXPECT_EQ(capability_summary_word(s), 0x0100030100000000ULL);
  // Independent FNV over the six words: 16, 1, 0, 0 tools, 1 model, 3 tags.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t w : {16ull, 1ull, 0ull, 0ull, 1ull, 3ull}) h = (h ^ w) * 0x100000001b3ULL;
  EXPECT_EQ(capability_fingerprint(s), h);
  struct Mem {
    uint32_t gb;
    uint64_t cls;
  };
  for (auto [gb, cls] : {Mem{0, 0}, Mem{1, 0}, Mem{2, 1}, Mem{4, 1}, Mem{5, 2}, Mem{9, 3}, Mem{17, 4}, Mem{64, 5},
                         Mem{65, 6}, Mem{128, 6}, Mem{129, 7}}) {
    CapabilitySet m = set_of({});
    m.tags.insert(hardware_tag("memory_gb", std::to_string(gb)));
    EXPECT_EQ(capability_summary_word(m), cls << 40) << gb;
  }
  CapabilitySet many;
  std::vector<ModelCapability> models(256);
  for (size_t i = 0; i < models.size(); ++i) models[i].model_id = "m" + std::to_string(i);
  many.replace_models(models);
  EXPECT_EQ(capability_summary_word(many), 0u);  // 256 models: the count byte wraps to 0
}

TEST(DerivedIndexKeys, ModelToolAndGpuKeys) {
  std::vector<std::string> tags = {"software.model.0.id=llama", "software.tool.3.tool_id:search",
                                   "software.model.0.family=x", "hardware.gpu", "software.model.0.id"};
  EXPECT_EQ(derived_index_keys(tags, IndexHardwareSummary{"nvidia", 0}),
            (std::vector<std::string>{"model:llama", "tool:search", "gpu:present", "gpu:vendor:nvidia"}));
  EXPECT_EQ(derived_index_keys(tags, std::nullopt), (std::vector<std::string>{"model:llama", "tool:search"}));
  EXPECT_EQ(derived_index_keys({}, IndexHardwareSummary{std::nullopt, 2}), std::vector<std::string>{"gpu:present"});
}

TEST(ToolDescriptor, JsonMembersInNameOrder) {
  ToolDescriptor d;
  d.tool_id = "t";
  d.name = "n";
  d.version = "1";
  d.requires_ = {"r"};
  d.node_count = 2;
  EXPECT_EQ(d.to_json(),
            "{\"description\":null,\"estimated_time_ms\":0,\"input_schema\":null,\"name\":\"n\",\"node_count\":2,"
            "\"output_schema\":null,\"requires\":[\"r\"],\"stateless\":false,\"streaming\":false,\"tags\":[],"
            "\"tool_id\":\"t\",\"version\":\"1\"}");
  d.pricing_terms = "p";
  d.description = "d";
  EXPECT_NE(d.to_json().find("\"output_schema\":null,\"pricing_terms\":\"p\",\"requires\""), std::string::npos);
  EXPECT_NE(d.to_json().find("{\"description\":\"d\","), std::string::npos);
}

TEST(Vocabulary, EntryLayerNamesIgnoreCase) {
  EXPECT_EQ(gpu_vendor_from_name_ci("NVIDIA"), GpuVendor::Nvidia);
  EXPECT_EQ(gpu_vendor_from_name_ci("matrox"), GpuVendor::Unknown);
  EXPECT_EQ(modality_from_name_ci("Tool-Use"), Modality::ToolUse);
  EXPECT_EQ(modality_from_name_ci("TOOLUSE"), Modality::ToolUse);
  EXPECT_EQ(modality_from_name_ci("Image"), Modality::Image);
  EXPECT_FALSE(modality_from_name_ci("smell"));
}

}  // namespace capability_set_test
}  // namespace zor::capability
