// links: zor_rpc zor_vaultmere zor_vopex zor_mesh
//
// What the library's C++ layers do today beside the mesh: a zrpc call
// between two nodes, an append-only Vopex log on disk, and a blob stored
// and fetched through the Vaultmere store. Python and C reach these
// through bindings of their own later; here they run from C++.
//
//   example_mesh_stores rpc     two nodes on 127.0.0.1: B serves "greet",
//                               A calls it by B's node id
//   example_mesh_stores vopex   a persistent log in a temporary directory:
//                               three appends, then read back after reopening
//   example_mesh_stores blob    a blob stored under its BLAKE3 hash and
//                               fetched back, then a store with the wrong
//                               hash refused
//
// Exits 0 when every step did what it should.

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive: both
// sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/socket_addr.h"
#include "channel/name.h"
#include "identity/entity.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "rpc/attach.h"
#include "rpc/call_node.h"
#include "rpc/serve/serve_rpc.h"
#include "rt/runtime.h"
#include "vaultmere/blob/blob_ref.h"
#include "vaultmere/blob/hashing.h"
#include "vaultmere/blob/mesh_store.h"
#include "vopex/manager.h"

using namespace zor;

namespace {

void say(const std::string& text) {
  std::printf("[C++] %s\n", text.c_str());
  std::fflush(stdout);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "[C++] %s\n", what.c_str());
  return 1;
}

std::string hex_id(uint64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#018llx", static_cast<unsigned long long>(id));
  return buf;
}

// A directory of our own under the system's temporary directory, removed
// with its contents when the holder goes.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zor-example-XXXXXX").string();
    if (char* made = ::mkdtemp(tmpl.data())) path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// ---- zrpc -----------------------------------------------------------------

// "greet": answers "hello, <request body>".
struct Greet : rpc::UnaryHandler {
  static rt::Task<rpc::UnaryHandlerResult> run(rpc::UnaryCall call) {
    rpc::RpcResponse r;
    r.body = Bytes::from_string("hello, " + std::string(call.request.body.view()));
    co_return r;
  }
  rt::Task<rpc::UnaryHandlerResult> call(rpc::UnaryCall c) override { return run(std::move(c)); }
};

// serve_rpc runs on the runtime whose tasks serve the calls.
rt::Task<Result<rpc::RpcServeHandle, rpc::RpcServeError>> serve_greet(rpc::RpcServeNode node) {
  co_return rpc::serve_rpc(std::move(node), "greet", std::make_shared<Greet>(), rpc::ServiceAdmissionMode::open());
}

int run_rpc() {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(i);
  auto make = [&]() -> std::shared_ptr<mesh::MeshNode> {
    auto cfg = mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
    auto r = rt->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
    if (!r) fail("node: " + r.error().display());
    return r ? *r : nullptr;
  };
  auto a = make(), b = make();
  if (!a || !b) return 1;
  say("node A " + hex_id(a->node_id()) + " on " + a->local_addr().to_string() + ", node B " + hex_id(b->node_id()) +
      " on " + b->local_addr().to_string());

  // A connects to B, which accepts it; then both start.
  auto accepted = rt->spawn(b->accept(a->node_id()));
  auto connected = rt->block_on(a->connect(b->local_addr(), b->core()->static_keys.public_key, b->node_id()));
  auto acc = rt->block_on(accepted.join());
  if (!connected) return fail("connect: " + connected.error().display());
  if (!acc || !*acc) return fail("accept failed");
  if (!a->start() || !b->start()) return fail("start failed");
  say("A connected to B over encrypted UDP");

  int code = 0;
  {
    // B serves "greet" and announces it; A learns B's "zrpc:greet" tag.
    auto parts = rpc::attach(*b);
    auto served = rt->block_on(serve_greet(rpc::serve_node(*b, *parts)));
    if (!served) return fail("serve: " + served.error().display());
    if (!rt->block_on(b->reannounce_capabilities(Duration::from_secs(300)))) return fail("announce failed");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rpc::find_service_nodes(*a, "greet").empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (rpc::find_service_nodes(*a, "greet").empty()) return fail("A never learned that B serves greet");
    say("B serves zrpc service \"greet\"; A learned it from B's announcement");

    rpc::RpcCallOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto reply = rt->block_on(
        rpc::dispatch_call(*a, b->node_id(), "greet", Bytes::from_string("node A"), std::move(options)));
    if (!reply) {
      code = fail("call: " + reply.error().display());
    } else {
      say("A called greet(\"node A\") on B and got \"" + std::string(reply->body.view()) + "\"");
      if (reply->body.view() != "hello, node A") code = 1;
    }
  }
  rt->block_on(a->shutdown());
  rt->block_on(b->shutdown());
  say("both nodes shut down");
  return code;
}

// ---- Vopex ----------------------------------------------------------------

int run_vopex() {
  TempDir dir;
  if (dir.path.empty()) return fail("no temporary directory");
  const auto name = channel::ChannelName::make("demo/readings");
  if (!name) return fail("channel name refused");
  vopex::VopexFileConfig config;
  config.persistent = true;
  {
    vopex::Vopex logs(vopex::VopexOptions{.persistent_dir = dir.path});
    auto file = logs.open_file(*name, config);
    if (!file) return fail("open: " + file.error().display());
    for (std::string_view reading : {"boiler 71.5", "attic 18.25", "cellar 11.0"}) {
      auto seq = (*file)->append(std::span(reinterpret_cast<const uint8_t*>(reading.data()), reading.size()));
      if (!seq) return fail("append: " + seq.error().display());
      say("appended \"" + std::string(reading) + "\" to log " + std::string(name->str()) + " as sequence " +
          std::to_string(*seq));
    }
    if (auto closed = (*file)->close(); !closed) return fail("close: " + closed.error().display());
  }
  say("closed the log; its files are under " + dir.path.string());
  // A new manager over the same directory reloads the log from disk.
  vopex::Vopex again(vopex::VopexOptions{.persistent_dir = dir.path});
  auto file = again.open_existing_file(*name, config);
  if (!file || !*file) return fail("the log was not found again");
  auto events = (*file)->read_range(0, (*file)->next_seq());
  for (const auto& e : events) say("read back sequence " + std::to_string(e.seq) + ": \"" + std::string(e.payload.view()) + "\"");
  (void)(*file)->close();
  return events.size() == 3 ? 0 : fail("expected 3 events, read " + std::to_string(events.size()));
}

// ---- Vaultmere blobs ------------------------------------------------------

int run_blob() {
  TempDir dir;
  if (dir.path.empty()) return fail("no temporary directory");
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  // The blob store keeps each chunk in a Vopex file under the directory.
  vaultmere::MeshBlobOptions options;
  options.persistent = true;
  auto store = vaultmere::MeshBlobAdapter::create(vopex::Vopex(vopex::VopexOptions{.persistent_dir = dir.path}),
                                                  "demo", options);
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + " of the demo blob\n";
  const Bytes content = Bytes::from_string(std::move(text));
  // A Small reference names the content by its BLAKE3 hash and size.
  const vaultmere::Hash32 hash = vaultmere::blake3_of(content.span());
  const vaultmere::BlobRef ref(vaultmere::SmallRef{"mesh://demo", hash, content.size()});
  auto stored = rt->block_on(store->store(ref, content));
  if (!stored) return fail("store: " + stored.error().display());
  char prefix[20];
  std::snprintf(prefix, sizeof prefix, "%02x%02x%02x%02x", hash[0], hash[1], hash[2], hash[3]);
  say("stored a blob of " + std::to_string(content.size()) + " bytes, BLAKE3 " + prefix + "...");
  auto fetched = rt->block_on(store->fetch(ref));
  if (!fetched) return fail("fetch: " + fetched.error().display());
  const bool same = fetched->view() == content.view();
  say("fetched it back: " + std::to_string(fetched->size()) + " bytes, " + (same ? "identical" : "DIFFERENT"));
  // Content that does not match the reference's hash is refused.
  const vaultmere::BlobRef wrong(vaultmere::SmallRef{"mesh://demo", hash, 5});
  auto refused = rt->block_on(store->store(wrong, Bytes::from_string("other")));
  if (refused) return fail("a store with the wrong hash was accepted");
  say("a store whose content does not match its hash was refused: " + refused.error().display());
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "rpc") return run_rpc();
  if (what == "vopex") return run_vopex();
  if (what == "blob") return run_blob();
  std::fprintf(stderr, "usage: %s rpc|vopex|blob\n", argv[0]);
  return 2;
}
