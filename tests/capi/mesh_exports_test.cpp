// The mesh exports where the node behind them shows the effect: what
// zor_mesh_new made of its record, what the registry holds after a
// registration, boxes, inbox drops, and the fatal path of a blocking export.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "capi/mesh_handle.h"
#include "identity/entity.h"
#include "mesh/config.h"
#include "mesh/membership/channel_configs.h"
#include "mesh/node.h"
#include "mesh/inbound.h"
#include "mesh/node_core.h"
#include "rt/runtime.h"
#include "support/wait.h"
#include "zor/zor.h"

namespace mesh_exports_test {

constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kRoot = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kRoot2 = "2222222222222222222222222222222222222222222222222222222222222222";

// "{"bind_addr":…,"psk_hex":…,<extra>}"
std::string config(const std::string& extra = "") {
  std::string s = std::string("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"") + kPsk + "\"";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

struct Handle {
  MeshNodeHandle* h = nullptr;
  int32_t rc = 0;
  explicit Handle(const std::string& json) { rc = zor_mesh_new(json.c_str(), &h); }
  ~Handle() { zor_mesh_free(h); }
  const zor::mesh::MeshNodeConfig& cfg() const { return h->node->core()->config; }
};

TEST(CapiMeshNew, CodesInTheDocumentedOrder) {
  const std::string auth = std::string("{\"authority_hex\":\"") + kRoot + "\",\"root_hexes\":[\"" + kRoot2 +
                           "\"],\"maximum_grant_lifetime_secs\":60}";
  const std::string exp = std::string("{\"name\":\"e\",\"access\":\"%s\",\"binding\":{\"subnet\":{\"authority_hex\":\"") +
                          kRoot + "\",\"path\":{\"levels\":[1,2]}},\"topology_epoch\":3}}";
  const auto with_access = [&](const char* access) {
    std::string s = exp;
    s.replace(s.find("%s"), 2, access);
    return s;
  };
  const struct {
    std::string json;
    int32_t rc;
  } cases[] = {
      {config("\"heartbeat_ms\":null"), 0},
      {config("\"permissive_channels\":{\"x\":[1]}"), 0},
      {config("\"subnet\":[1,2,3,4,5]"), -110},
      {config("\"subnet\":[256]"), -110},
      {config("\"subnet\":[1.5]"), -3},
      {config("\"num_shards\":65536"), -3},
      {config("\"session_timeout_ms\":0"), -3},
      {config("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":4}]}"), -110},
      {config("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":0,\"values\":{\"a\":0}}]}"), -110},
      {config("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":0,\"values\":{\"a\":255}}]}"), 0},
      {config("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":null}]}"), -3},
      {config("\"subnet_authorities\":[" + auth + "," + auth + "]"), -110},
      {config(std::string("\"subnet_authorities\":[{\"authority_hex\":\"") + kRoot +
              "\",\"root_hexes\":[],\"maximum_grant_lifetime_secs\":60}]"),
       -110},
      {config("\"subnet_exports\":[" + with_access("SameOrg") + "]"), -110},
      {config("\"subnet_exports\":[" + with_access("sameOrg") + "]"), 0},
      {config("\"subnet_control_channel\":\"Bad\""), -110},
      {config("\"reflex_override\":\"198.51.100.4\""), -110},
      {config("\"identity_seed_hex\":\"00\""), -110},
      {std::string("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"") +
           "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\"}",
       0},
  };
  for (const auto& c : cases) {
    Handle n(c.json);
    EXPECT_EQ(n.rc, c.rc) << c.json;
    EXPECT_EQ(n.h != nullptr, c.rc == 0) << c.json;
  }
}

TEST(CapiMeshNew, SettingsReachTheNode) {
  std::string seed(64, '7');
  Handle n(config("\"subnet\":[10,2],\"subnet_attachment\":[],\"heartbeat_ms\":250,\"num_shards\":8,"
                  "\"require_signed_capabilities\":false,\"auto_direct_upgrade\":false,"
                  "\"reflex_override\":\"[2001:db8::1]:443\",\"subnet_control_channel\":\"ctl/a\","
                  "\"identity_seed_hex\":\"" +
                  seed + "\",\"try_port_mapping\":true"));
  ASSERT_EQ(n.rc, 0);
  EXPECT_EQ(n.cfg().subnet.value, 0x0A020000u);
  ASSERT_TRUE(n.cfg().subnet_attachment);
  EXPECT_EQ(n.cfg().subnet_attachment->value, 0u);
  EXPECT_EQ(n.cfg().heartbeat_interval, zor::Duration::from_millis(250));
  EXPECT_EQ(n.cfg().num_shards, 8);
  EXPECT_FALSE(n.cfg().require_signed_capabilities);
  EXPECT_FALSE(n.cfg().auto_direct_upgrade);
  EXPECT_TRUE(n.cfg().identity_from_seed);
  ASSERT_TRUE(n.cfg().subnet_control_channel);
  EXPECT_EQ(n.cfg().subnet_control_channel->str(), "ctl/a");
  // The seed gives the identity: the entity id of the same seed.
  std::array<uint8_t, 32> s;
  s.fill(0x77);
  uint8_t id[32];
  ASSERT_EQ(zor_mesh_entity_id(n.h, id), 0);
  EXPECT_EQ(0, std::memcmp(id, zor::identity::EntityKeypair::from_seed(s).entity_id().bytes.data(), 32));
  // The override shows at once.
  char* text = nullptr;
  size_t len = 0;
  ASSERT_EQ(zor_mesh_reflex_addr(n.h, &text, &len), 0);
  EXPECT_STREQ(text, "[2001:db8::1]:443");
  zor_free_string(text);
  ASSERT_EQ(zor_mesh_nat_type(n.h, &text, &len), 0);
  EXPECT_STREQ(text, "open");
  zor_free_string(text);

  // The array form: fourteen values, the last three left off.
  Handle a(std::string("[\"127.0.0.1:0\",\"") + kPsk +
           "\",null,null,null,null,null,[3],null,null,null,null,null,null]");
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.cfg().subnet.value, 0x03000000u);
  Handle short_array(std::string("[\"127.0.0.1:0\",\"") + kPsk + "\"]");
  EXPECT_EQ(short_array.rc, -3);
}

TEST(CapiMeshRegisterChannel, TheRegistryHoldsWhatWasRead) {
  Handle n(config());
  ASSERT_EQ(n.rc, 0);
  ChannelConfigsArc* box = zor_mesh_channel_configs_arc_clone(n.h);
  ASSERT_NE(box, nullptr);
  const std::string upper_root = std::string(kRoot2).replace(0, 2, "AB");
  ASSERT_EQ(zor_mesh_register_channel(
                n.h, (std::string("{\"name\":\"a/b\",\"visibility\":\"exported\",\"reliable\":true,\"priority\":7,"
                                  "\"max_rate_pps\":0,\"token_roots\":[\"") +
                      upper_root + "\"],\"publish_caps\":{\"require_modalities\":[\"image\",\"image\"]}}")
                    .c_str()),
            0);
  auto cfg = box->registry->lookup("a/b");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->visibility, zor::channel::ChannelVisibility::Exported);
  EXPECT_TRUE(cfg->reliable);
  EXPECT_TRUE(cfg->require_token);  // roots given
  ASSERT_EQ(cfg->token_roots.size(), 1u);
  EXPECT_EQ(cfg->token_roots[0].bytes[0], 0xAB);
  EXPECT_EQ(cfg->priority, 7);
  EXPECT_EQ(cfg->max_rate_pps, std::optional<uint32_t>(0));
  ASSERT_TRUE(cfg->publish_caps);
  EXPECT_EQ(cfg->publish_caps->require_modalities.size(), 2u);

  // A refused re-registration leaves the first in force; a good one replaces it whole.
  const struct {
    const char* json;
    int32_t rc;
  } cases[] = {
      {"{\"name\":\"a/b\",\"token_roots\":[\"0x11\"],\"publish_caps\":{\"require_modalities\":[\"smell\"]}}", -115},
      {"{\"name\":\"a/b\",\"publish_caps\":{\"require_modalities\":[\"smell\"]}}", -3},
      {"{\"name\":\"a/b\",\"max_rate_pps\":4294967296}", -3},
      {"{\"name\":\"a/b\",\"name\":\"a/c\"}", -3},
      {"{\"visibility\":\"global\"}", -3},
      {"{\"name\":\"a//b\"}", -115},
      {"{\"name\":\"a/b\",\"visibility\":\"public\"}", -115},
      {"", -3},
  };
  for (const auto& c : cases) EXPECT_EQ(zor_mesh_register_channel(n.h, c.json), c.rc) << c.json;
  EXPECT_EQ(box->registry->lookup("a/b")->priority, 7);
  ASSERT_EQ(zor_mesh_register_channel(n.h, "{\"name\":\"a/b\",\"token_roots\":[]}"), 0);
  cfg = box->registry->lookup("a/b");
  EXPECT_TRUE(cfg->require_token);
  EXPECT_TRUE(cfg->token_roots.empty());
  EXPECT_EQ(cfg->visibility, zor::channel::ChannelVisibility::Global);
  EXPECT_FALSE(cfg->max_rate_pps);

  EXPECT_EQ(zor_register_channel(n.h, "a/b", 3), 0);
  EXPECT_EQ(box->registry->lookup("a/b")->visibility, zor::channel::ChannelVisibility::SubnetLocal);
  EXPECT_EQ(zor_register_channel(n.h, "A/b", 0), 99);
  zor_mesh_channel_configs_arc_free(box);
}

TEST(CapiMeshBoxes, ANodeBoxOutlivesTheHandle) {
  MeshNodeHandle* h = nullptr;
  ASSERT_EQ(zor_mesh_new(config().c_str(), &h), 0);
  MeshArc* box = zor_mesh_arc_clone(h);
  MeshArc* other = zor_mesh_arc_clone(h);
  ASSERT_TRUE(box && other && box != other);
  std::weak_ptr<zor::mesh::MeshNode> node = box->node;
  zor_mesh_free(h);
  EXPECT_EQ(zor_mesh_arc_clone(h), nullptr);
  EXPECT_FALSE(node.expired());
  zor_mesh_arc_free(other);
  EXPECT_FALSE(node.expired());
  zor_mesh_arc_free(box);
  EXPECT_TRUE(node.expired());
  zor_mesh_arc_free(nullptr);
  zor_mesh_channel_configs_arc_free(nullptr);
}

TEST(CapiMeshInbox, AFullInboxDropsAndCounts) {
  Handle a(config());
  Handle b(config());
  ASSERT_EQ(a.rc + b.rc, 0);
  char* key = nullptr;
  size_t len = 0;
  ASSERT_EQ(zor_mesh_public_key_hex(a.h, &key, &len), 0);
  const std::string addr = a.h->node->local_addr().to_wire_string();
  int32_t accepted = -1;
  char* seen = nullptr;
  std::thread t([&] { accepted = zor_mesh_accept(a.h, zor_mesh_node_id(b.h), &seen, &len); });
  EXPECT_EQ(zor_mesh_connect(b.h, addr.c_str(), key, zor_mesh_node_id(a.h)), 0);
  t.join();
  zor_free_string(key);
  zor_free_string(seen);
  ASSERT_EQ(accepted, 0);
  ASSERT_EQ(zor_mesh_start(a.h), 0);
  ASSERT_EQ(zor_mesh_start(b.h), 0);

  StreamInboxHandle* inbox = nullptr;
  ASSERT_EQ(zor_mesh_open_stream_inbox(a.h, 5, 0, &inbox), 0);  // capacity 0 holds one event
  MeshStreamHandle* s = nullptr;
  ASSERT_EQ(zor_mesh_open_stream(b.h, zor_mesh_node_id(a.h), 5, nullptr, &s), 0);
  const uint8_t* one[1] = {reinterpret_cast<const uint8_t*>("x")};
  const uint64_t lens[1] = {1};
  const uint64_t empty_len[1] = {0};
  ASSERT_EQ(zor_mesh_send(s, one, empty_len, 1, b.h, nullptr, nullptr), 0);  // an empty payload
  // The second event waits for the first to have arrived, then finds the
  // inbox full.
  ASSERT_TRUE(zor::testing::wait_until([&] {
    uint64_t pending = 0;
    a.h->node->inbound()->stream_handlers->read(5, [&](const auto& hd) { pending = hd->pending(); });
    return pending == 1;
  }));
  ASSERT_EQ(zor_mesh_send(s, one, lens, 1, b.h, nullptr, nullptr), 0);
  EXPECT_TRUE(zor::testing::wait_until([&] { return zor_mesh_stream_inbox_dropped(inbox) == 1; }));
  // A length or a count with its top bit set is refused as invalid (-3)
  // before anything is read past the arrays; a null payload with a length
  // stays a null (-1). Nothing of them is sent: the drop count stays 1.
  const uint64_t huge[1] = {uint64_t{1} << 63};
  const uint8_t* none[1] = {nullptr};
  EXPECT_EQ(zor_mesh_send(s, one, huge, 1, b.h, nullptr, nullptr), -3);
  EXPECT_EQ(zor_mesh_send(s, one, lens, uint64_t{1} << 63, b.h, nullptr, nullptr), -3);
  EXPECT_EQ(zor_mesh_send_with_retry(s, one, lens, ~uint64_t{0}, 0, b.h, nullptr, nullptr), -3);
  EXPECT_EQ(zor_mesh_send(s, none, lens, 1, b.h, nullptr, nullptr), -1);
  EXPECT_EQ(zor_mesh_stream_inbox_dropped(inbox), 1u);

  uint64_t from = 0;
  uint8_t* payload = reinterpret_cast<uint8_t*>(1);
  size_t plen = 99;
  ASSERT_EQ(zor_mesh_stream_inbox_recv(inbox, 1000, &from, &payload, &plen), 1);
  EXPECT_EQ(from, zor_mesh_node_id(b.h));
  EXPECT_EQ(payload, nullptr);
  EXPECT_EQ(plen, 0u);

  // A receive waiting with a long timeout ends when the inbox is freed.
  int32_t waited = -1;
  std::thread r([&] { waited = zor_mesh_stream_inbox_recv(inbox, 60000, &from, &payload, &plen); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto before = std::chrono::steady_clock::now();
  zor_mesh_stream_inbox_free(inbox);
  r.join();
  EXPECT_EQ(waited, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(zor_mesh_stream_inbox_dropped(inbox), 0u);  // freed
  zor_mesh_stream_free(s);
}

TEST(CapiMeshFatalDeathTest, ABlockingExportInsideARuntimeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MeshNodeHandle* h = nullptr;
        if (zor_mesh_new(config().c_str(), &h) != 0) std::abort();
        auto runtime = zor::rt::Runtime::create({.worker_threads = 1});
        auto job = runtime->spawn_blocking([h] {
          // A null handle is refused before the guard.
          if (zor_mesh_start(nullptr) != -1) std::abort();
          return zor_mesh_start(h);
        });
        (void)runtime->block_on(job.join());
      },
      "^FATAL: mesh FFI called from inside a zor runtime context; aborting to avoid runtime-in-runtime panic across "
      "the FFI boundary\n");
}

}  // namespace mesh_exports_test
