// links: zor_capi
//
// Events per second from one node to another through the C interface,
// beside the C++ core doing the same in the same run on the same two nodes.
// Each iteration sends a batch of 64 events of 100 bytes on a reliable
// stream and takes what arrived, waiting only while more than 4 batches are
// outstanding, so sender and receive loop overlap.
//
//   capi/send_recv   zor_mesh_send_with_retry -> zor_mesh_recv_shard (the
//                    payload copies, the shard page as JSON with base64)
//   core/send_recv   MeshNode::send_with_retry on the mesh runtime ->
//                    MeshNode::poll_shard: the same path with nothing extra
#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/mesh_handle.h"
#include "capi/runtime.h"
#include "mesh/node.h"
#include "zor/zor.h"

namespace {

constexpr size_t kBatch = 64;
constexpr size_t kEventLen = 100;
constexpr size_t kInFlight = 4 * kBatch;
constexpr uint64_t kCapiStream = 0;  // shard 0 of 4
constexpr uint64_t kCoreStream = 1;  // shard 1 of 4

MeshNodeHandle* g_a = nullptr;
MeshNodeHandle* g_b = nullptr;
MeshStreamHandle* g_capi_stream = nullptr;
zor::mesh::streams::StreamHandle g_core_stream;

MeshNodeHandle* new_node() {
  MeshNodeHandle* h = nullptr;
  const char* json =
      "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":"
      "\"4242424242424242424242424242424242424242424242424242424242424242\"}";
  return zor_mesh_new(json, &h) == 0 ? h : nullptr;
}

bool open_pair() {
  g_a = new_node();
  g_b = new_node();
  if (!g_a || !g_b) return false;
  char* key = nullptr;
  size_t len = 0;
  if (zor_mesh_public_key_hex(g_b, &key, &len) != 0) return false;
  const std::string addr = g_b->node->local_addr().to_wire_string();
  int32_t accepted = -1;
  char* seen = nullptr;
  std::thread t([&] { accepted = zor_mesh_accept(g_b, zor_mesh_node_id(g_a), &seen, &len); });
  const int32_t connected = zor_mesh_connect(g_a, addr.c_str(), key, zor_mesh_node_id(g_b));
  t.join();
  zor_free_string(key);
  zor_free_string(seen);
  if (connected != 0 || accepted != 0 || zor_mesh_start(g_a) != 0 || zor_mesh_start(g_b) != 0) return false;
  if (zor_mesh_open_stream(g_a, zor_mesh_node_id(g_b), kCapiStream, "{\"reliability\":\"reliable\"}",
                           &g_capi_stream) != 0)
    return false;
  auto core = g_a->node->open_stream(zor_mesh_node_id(g_b), kCoreStream, {.reliable = true});
  if (!core) return false;
  g_core_stream = *core;
  return true;
}

size_t count_events(const char* json) {
  size_t n = 0;
  for (const char* p = json; (p = std::strstr(p, "{\"id\":")) != nullptr; ++p) ++n;
  return n;
}

// Takes events until at most `allowed` are still on their way.
template <class Take>
bool drain(benchmark::State& state, size_t& in_flight, size_t allowed, Take&& take) {
  auto last = std::chrono::steady_clock::now();
  while (in_flight > allowed) {
    const size_t got = take();
    if (got) {
      in_flight -= std::min(in_flight, got);
      last = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last > std::chrono::seconds(2)) {
      state.SkipWithError("events lost");
      return false;
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

void capi_send_recv(benchmark::State& state) {
  std::vector<uint8_t> payload(kEventLen, 0x5a);
  std::vector<const uint8_t*> ptrs(kBatch, payload.data());
  std::vector<uint64_t> lens(kBatch, kEventLen);
  size_t in_flight = 0;
  const auto take = [] {
    char* json = nullptr;
    uint64_t len = 0;
    if (zor_mesh_recv_shard(g_b, 0, 1000, &json, &len) != 0) return size_t{0};
    const size_t n = count_events(json);
    zor_free_string(json);
    return n;
  };
  for (auto _ : state) {
    if (zor_mesh_send_with_retry(g_capi_stream, ptrs.data(), lens.data(), kBatch, 4096, g_a, nullptr, nullptr) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    in_flight += kBatch;
    if (!drain(state, in_flight, kInFlight, take)) break;
  }
  drain(state, in_flight, 0, take);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

zor::rt::Task<bool> core_send(std::shared_ptr<zor::mesh::MeshNode> node, zor::mesh::streams::StreamHandle stream,
                              std::vector<zor::Bytes> batch) {
  auto r = co_await node->send_with_retry(stream, std::move(batch), 4096);
  co_return r.has_value();
}

void core_send_recv(benchmark::State& state) {
  std::vector<uint8_t> payload(kEventLen, 0x5a);
  size_t in_flight = 0;
  auto node_a = g_a->node;
  auto node_b = g_b->node;
  const auto take = [&] {
    auto page = node_b->poll_shard(1, 1000);
    if (!page) return size_t{0};
    if (!page->events.empty()) benchmark::DoNotOptimize(page->events.back().raw.data());
    return page->events.size();
  };
  for (auto _ : state) {
    std::vector<zor::Bytes> batch;
    batch.reserve(kBatch);
    for (size_t i = 0; i < kBatch; ++i) batch.push_back(zor::Bytes::copy_from(payload));
    if (!zor::capi::block_on_mesh(core_send(node_a, g_core_stream, std::move(batch)))) {
      state.SkipWithError("send failed");
      break;
    }
    in_flight += kBatch;
    if (!drain(state, in_flight, kInFlight, take)) break;
  }
  drain(state, in_flight, 0, take);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

BENCHMARK(capi_send_recv)->Name("capi/send_recv")->UseRealTime();
BENCHMARK(core_send_recv)->Name("core/send_recv")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!open_pair()) {
    std::fprintf(stderr, "mesh_capi_bench: the two nodes did not connect\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zor_mesh_stream_free(g_capi_stream);
  zor_mesh_shutdown(g_a);
  zor_mesh_shutdown(g_b);
  zor_mesh_free(g_a);
  zor_mesh_free(g_b);
  return 0;
}
