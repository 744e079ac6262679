// The mesh node from C: node P built here through the exports, node N in
// the C program tests/capi/mesh_c_peer (another process, real UDP on
// 127.0.0.1), steps paced by lines over its stdin and stdout.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/mesh_handle.h"
#include "mesh/node.h"
#include "zor/zor.h"

extern char** environ;

namespace mesh_road_test {

constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

MeshNodeHandle* new_node() {
  const std::string json =
      std::string("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"") + kPsk + "\",\"heartbeat_ms\":200}";
  MeshNodeHandle* h = nullptr;
  EXPECT_EQ(zor_mesh_new(json.c_str(), &h), 0);
  return h;
}

std::string take(char* text) {
  std::string s = text ? text : "";
  zor_free_string(text);
  return s;
}

// The C program with its stdin and stdout on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0 && !waited_) waitpid(pid_, nullptr, 0);
  }
  std::string line() {
    char buf[512];
    if (!fgets(buf, sizeof buf, from_)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void say(const char* s) {
    fprintf(to_, "%s\n", s);
    fflush(to_);
  }
  int exit_status() {
    fclose(to_);
    to_ = nullptr;
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Polls every shard of `h` until `needle` was seen `want` times (10 s).
int drain(MeshNodeHandle* h, const std::string& needle, int want, std::string* seen) {
  int found = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (found < want && std::chrono::steady_clock::now() < until) {
    for (uint16_t shard = 0; shard < 4; ++shard) {
      char* json = nullptr;
      uint64_t len = 0;
      if (zor_mesh_recv_shard(h, shard, 100, &json, &len) != 0) continue;
      const std::string page = take(json);
      for (size_t at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++found;
      *seen += page;
    }
    if (found < want) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return found;
}

TEST(CapiMeshCProgram, BadInputTablesAndTwoHandlesInOneProcess) {
  Child c({ZOR_TEST_MESH_C_PEER_PATH});
  EXPECT_EQ(c.exit_status(), 0);
}

TEST(CapiMeshRoad, NodeFromCAgainstAnotherProcess) {
  MeshNodeHandle* p = new_node();
  ASSERT_NE(p, nullptr);
  const std::string addr = p->node->local_addr().to_wire_string();
  char* key_text = nullptr;
  size_t len = 0;
  ASSERT_EQ(zor_mesh_public_key_hex(p, &key_text, &len), 0);
  const std::string p_key = take(key_text);
  const uint64_t p_id = zor_mesh_node_id(p);

  Child n({ZOR_TEST_MESH_C_PEER_PATH, addr, p_key, std::to_string(p_id)});
  const std::string hello = n.line();
  const uint64_t n_id = std::stoull(hello.substr(0, hello.find(' ')));

  // Accept N while it connects; N's events on stream 7 land in P's inbox.
  StreamInboxHandle* inbox = nullptr;
  ASSERT_EQ(zor_mesh_open_stream_inbox(p, 7, 16, &inbox), 0);
  int32_t accepted = -1;
  char* seen_at = nullptr;
  std::thread acceptor([&] { accepted = zor_mesh_accept(p, n_id, &seen_at, &len); });
  n.say("accepting");
  acceptor.join();
  ASSERT_EQ(accepted, 0);
  const std::string observed = take(seen_at);
  EXPECT_EQ(observed.rfind("127.0.0.1:", 0), 0u);
  ASSERT_EQ(zor_mesh_start(p), 0);
  EXPECT_EQ(zor_mesh_accept(p, n_id, &seen_at, &len), -114);

  EXPECT_EQ(n.line(), "sent");
  for (const char* want : {"n-0", "n-1", "n-2"}) {
    uint64_t from = 0;
    uint8_t* payload = nullptr;
    size_t plen = 0;
    ASSERT_EQ(zor_mesh_stream_inbox_recv(inbox, 10000, &from, &payload, &plen), 1);
    EXPECT_EQ(from, n_id);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), plen), want);
    zor_free_bytes(payload, static_cast<int64_t>(plen));
  }

  // P -> N on stream 9; N's echoes come back on stream 8 (shard 0).
  MeshStreamHandle* s9 = nullptr;
  ASSERT_EQ(zor_mesh_open_stream(p, n_id, 9, "{\"reliability\":\"reliable\"}", &s9), 0);
  const uint8_t* payloads[3] = {reinterpret_cast<const uint8_t*>("p-0"), reinterpret_cast<const uint8_t*>("p-1"),
                                reinterpret_cast<const uint8_t*>("p-2")};
  const uint64_t lens[3] = {3, 3, 3};
  ASSERT_EQ(zor_mesh_send(s9, payloads, lens, 3, p, nullptr, nullptr), 0);
  n.say("sent");
  EXPECT_EQ(n.line(), "echoed");
  std::string seen;
  EXPECT_EQ(drain(p, "\"shard_id\":0", 3, &seen), 3);
  EXPECT_LT(seen.find("ZS0w"), seen.find("ZS0y")) << seen;  // "e-0" before "e-2"

  // P's channels: N subscribes, P publishes.
  ASSERT_EQ(zor_mesh_register_channel(p, "{\"name\":\"road/news\"}"), 0);
  ASSERT_EQ(zor_mesh_register_channel(p, "{\"name\":\"road/locked\",\"require_token\":true}"), 0);
  n.say("registered");
  EXPECT_EQ(n.line(), "subscribed");
  char* report = nullptr;
  ASSERT_EQ(zor_mesh_publish(p, "road/news", reinterpret_cast<const uint8_t*>("news-1"), 6, nullptr, &report, &len),
            0);
  EXPECT_EQ(take(report), "{\"attempted\":1,\"delivered\":1,\"errors\":[]}");
  n.say("published");

  // N's channel: P subscribes, N publishes, P finds the payload.
  EXPECT_EQ(n.line(), "back");
  EXPECT_EQ(zor_mesh_subscribe_channel(p, n_id, "road/back"), 0);
  EXPECT_EQ(zor_mesh_subscribe_channel(p, n_id, "road/unknown"), -115);
  n.say("subscribed");
  EXPECT_EQ(n.line(), "published");
  seen.clear();
  EXPECT_EQ(drain(p, "YmFjay0x", 1, &seen), 1) << seen;  // "back-1"

  // Where N sees P.
  char* reflex = nullptr;
  ASSERT_EQ(zor_mesh_probe_reflex(p, n_id, &reflex, &len), 0);
  EXPECT_EQ(take(reflex), addr);
  // N's probe of P must give the address P's accept returned.
  n.say(("done " + observed).c_str());
  EXPECT_EQ(n.exit_status(), 0);

  zor_mesh_stream_free(s9);
  zor_mesh_stream_inbox_free(inbox);
  EXPECT_EQ(zor_mesh_shutdown(p), 0);
  zor_mesh_free(p);
  EXPECT_EQ(zor_mesh_start(p), -8);
}

}  // namespace mesh_road_test
