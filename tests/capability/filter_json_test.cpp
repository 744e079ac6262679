#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "capability/filter_json.h"

namespace zor::capability {
namespace filter_json_test {

Result<CapabilityFilter, std::string> read(std::string_view text) {
  auto json = json_read(text);
  if (!json) return Err(json.error().display());
  return capability_filter_from_json(*json);
}

TEST(CapabilityFilterJson, EmptyObjectIsTheEmptyFilter) {
  auto f = read("{}");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->matches(CapabilitySet{}));
  EXPECT_FALSE(f->require_gpu);
  EXPECT_FALSE(f->gpu_vendor);
}

TEST(CapabilityFilterJson, VendorAndVramEachRequireAGpu) {
  auto unknown = read(R"({"gpu_vendor":"Matrox"})");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->require_gpu);
  EXPECT_EQ(unknown->gpu_vendor, GpuVendor::Unknown);
  auto nvidia = read(R"({"gpu_vendor":"NVIDIA","require_gpu":false})");
  ASSERT_TRUE(nvidia);
  EXPECT_TRUE(nvidia->require_gpu);
  EXPECT_EQ(nvidia->gpu_vendor, GpuVendor::Nvidia);
  auto vram = read(R"({"min_vram_gb":0,"require_gpu":null})");
  ASSERT_TRUE(vram);
  EXPECT_TRUE(vram->require_gpu);
  EXPECT_EQ(vram->min_vram_gb, 0u);
  EXPECT_FALSE(vram->gpu_vendor);
}

TEST(CapabilityFilterJson, ModalitiesKeepOrderAndRepeats) {
  auto f = read(R"({"require_modalities":["image","Image","TOOL-use","tooluse"]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->require_modalities,
            (std::vector<Modality>{Modality::Image, Modality::Image, Modality::ToolUse, Modality::ToolUse}));
}

TEST(CapabilityFilterJson, ArrayFormInDeclarationOrder) {
  auto f = read(R"([["t"],["m"],[],16,true,null,null,4096])");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->require_tags, std::vector<std::string>{"t"});
  EXPECT_EQ(f->require_models, std::vector<std::string>{"m"});
  EXPECT_EQ(f->min_memory_gb, 16u);
  EXPECT_TRUE(f->require_gpu);
  EXPECT_EQ(f->min_context_length, 4096u);
}

TEST(CapabilityFilterJson, Refusals) {
  for (const char* text : {
           R"({"require_tags":null})",          // lists take no null
           R"({"require_modalities":[""]})",    // no modality
           R"({"require_modalities":["tool use"]})",
           R"({"min_memory_gb":4294967296})",   // wider than 32 bits
           R"({"min_vram_gb":-1})",
           R"({"min_context_length":1.5})",
           R"({"require_gpu":"yes"})",
           R"({"require_tags":[1]})",
           R"([[],[],[],null,null,null,null])",  // seven values
           R"("filter")",
       }) {
    EXPECT_FALSE(read(text)) << text;
  }
  EXPECT_TRUE(read(R"({"colour":{"nested":[1,2]},"require_tools":["x"]})"));  // unknown keys skipped
}

}  // namespace filter_json_test
}  // namespace zor::capability
