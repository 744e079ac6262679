// The record of a `ZorMesh` object, shared by the files of its method
// families (mesh.cpp, mesh_streams.cpp).
#pragma once

#include "errors.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime_guard.h"

namespace zor::mesh {
class MeshNode;
class ChannelConfigRegistry;
struct SubnetExportConfig;
}

namespace zor::py {

inline constexpr const char* kMeshShutDown = "MeshNode has been shut down";

struct MeshRecord {
  std::shared_ptr<RuntimeGuard> runtime;
  // The poll cursor, shared with the awaitable objects made from this one.
  std::shared_ptr<std::atomic<uint16_t>> cursor;
  // Emptied once, by shutdown under the object's exclusive borrow; every
  // other method reads it under a shared borrow.
  std::shared_ptr<mesh::MeshNode> node;
  // The node's channel registry, kept beside the node slot so that
  // registrations work after shutdown (and land, without effect, when the
  // node was built with permissive channels).
  std::shared_ptr<mesh::ChannelConfigRegistry> channel_configs;
  // The named subnet exports read at construction, by name; never changed.
  std::shared_ptr<const std::map<std::string, mesh::SubnetExportConfig>> subnet_exports;

  MeshRecord(std::shared_ptr<RuntimeGuard> r, std::shared_ptr<mesh::MeshNode> n)
      : runtime(std::move(r)), cursor(std::make_shared<std::atomic<uint16_t>>(0)), node(std::move(n)) {}
  MeshRecord(const MeshRecord&) = delete;
  MeshRecord& operator=(const MeshRecord&) = delete;
  // The node goes first, while its runtime is still alive.
  ~MeshRecord() {
    node.reset();
    channel_configs.reset();
    runtime.reset();
  }
};

// The node, or "MeshNode has been shut down".
inline PyResult<std::shared_ptr<mesh::MeshNode>> live_node(const MeshRecord& m) {
  if (!m.node) return Err(PyErr::runtime(kMeshShutDown));
  return m.node;
}

}  // namespace zor::py
