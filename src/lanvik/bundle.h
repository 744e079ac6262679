// ZorDb: the task and memory stores opened together over one Vopex manager
// and one origin hash, snapshotted and restored as one bundle:
//   tasks     option  model entry: snapshot bytes (varint length + bytes),
//   memories  option  then last_seq (option varint)
// The bundle adds no behaviour to the stores: every store operation goes
// through the handles it hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lanvik/memories.h"
#include "lanvik/tasks.h"

namespace zor::lanvik {

struct ZorDbError {
  enum class Kind : uint8_t { Adapter, ModelNotIncluded, Snapshot, NoModels };
  Kind kind = Kind::NoModels;
  LanvikError adapter;  // Adapter
  std::string text;     // ModelNotIncluded: the model's name; Snapshot: the text

  static ZorDbError of(LanvikError e) { return {Kind::Adapter, std::move(e), {}}; }
  static ZorDbError snapshot(std::string t) { return {Kind::Snapshot, {}, std::move(t)}; }
  static ZorDbError model_not_included(std::string m) { return {Kind::ModelNotIncluded, {}, std::move(m)}; }
  // "lanvik: ...", "model 'tasks' was not included in this ZorDb", "snapshot: ...", ...
  std::string display() const;
};

struct ZorDbOptions {
  uint64_t origin_hash = 0;
  bool persistent = false;
  bool with_tasks = false;
  bool with_memories = false;
};

struct BundleEntry {
  std::vector<uint8_t> state_bytes;
  std::optional<uint64_t> last_seq;
  friend bool operator==(const BundleEntry&, const BundleEntry&) = default;
};
struct Bundle {
  std::optional<BundleEntry> tasks;
  std::optional<BundleEntry> memories;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

std::vector<uint8_t> encode_bundle(const Bundle& b);
// "decode bundle: <codec message>" as a Snapshot error on a fault.
Result<Bundle, ZorDbError> decode_bundle(std::span<const uint8_t> bytes);

class ZorDb {
 public:
  // Each enabled model's fold runs on its own runtime handle (tasks, memories).
  static rt::Task<Result<ZorDb, ZorDbError>> open(vopex::Vopex vopex, ZorDbOptions options, rt::Handle tasks_runtime,
                                                 rt::Handle memories_runtime);
  static rt::Task<Result<ZorDb, ZorDbError>> open_from_snapshot(vopex::Vopex vopex, std::vector<uint8_t> bundle,
                                                               ZorDbOptions options, rt::Handle tasks_runtime,
                                                               rt::Handle memories_runtime);

  Result<std::vector<uint8_t>, ZorDbError> snapshot() const;
  const std::optional<TasksAdapter>& tasks() const { return tasks_; }
  const std::optional<MemoriesAdapter>& memories() const { return memories_; }
  Result<TasksAdapter, ZorDbError> require_tasks() const;
  Result<MemoriesAdapter, ZorDbError> require_memories() const;
  // Closes every enabled store, tasks first; idempotent.
  void close() const;

 private:
  std::optional<TasksAdapter> tasks_;
  std::optional<MemoriesAdapter> memories_;
};

}  // namespace zor::lanvik
