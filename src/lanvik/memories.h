// The memory store: events on the channel "lanvik/memories" folded into a
// map from memory id to a shared Memory record.
//
// Event bodies (after the 24-byte header), compact encoding:
//   16 MemoryStored    id, content, tags (string list), source, now_ns
//   17 MemoryRetagged  id, tags, now_ns
//   18 MemoryPinned    id, now_ns
//   19 MemoryUnpinned  id, now_ns
//   20 MemoryDeleted   id
// Any other kind is skipped as applied. State body of a snapshot: count, then
// per entry key, id, content, tags, source, created_ns, updated_ns, pinned.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/compact.h"
#include "lanvik/adapter.h"
#include "lanvik/filter.h"
#include "lanvik/records.h"
#include "lanvik/snapshot.h"
#include "lanvik/tasks.h"
#include "lanvik/watch.h"

namespace zor::lanvik {

class MemoriesCore final : public AdapterCore {
 public:
  using State = MemoriesState;
  MemoriesCore(std::shared_ptr<vopex::VopexFile> file, rt::Handle runtime, uint64_t origin_hash,
               uint64_t next_origin_seq, uint64_t start_seq, const AdapterOptions& options, State initial);

  static Result<State, CompactError> decode_state(std::span<const uint8_t> body);
  static void encode_state(const State& s, std::vector<uint8_t>& out);

  State state;  // written by the fold (or a writer folding its own entries), under state_lock()

 protected:
  Result<void, LanvikError> fold_locked(uint64_t log_seq, std::span<const uint8_t> payload) override;
};

using MemoryWatchStream = WatchStream<MemoryRef>;

class MemoriesAdapter {
 public:
  static constexpr StoreSpec kSpec{"lanvik/memories", "memories", true};

  static rt::Task<Result<MemoriesAdapter, LanvikError>> open(vopex::Vopex vopex, uint64_t origin_hash,
                                                            bool persistent, rt::Handle runtime);
  static rt::Task<Result<MemoriesAdapter, LanvikError>> open_from_snapshot(vopex::Vopex vopex, uint64_t origin_hash,
                                                                          std::vector<uint8_t> bytes,
                                                                          std::optional<uint64_t> last_seq,
                                                                          bool persistent, rt::Handle runtime);

  Result<uint64_t, LanvikError> store(uint64_t id, std::string_view content, std::span<const std::string> tags,
                                      std::string_view source, uint64_t now_ns) const;
  Result<uint64_t, LanvikError> retag(uint64_t id, std::span<const std::string> tags, uint64_t now_ns) const;
  // pin (true, kind 18) and unpin (false, kind 19).
  Result<uint64_t, LanvikError> set_pinned(uint64_t id, bool pinned, uint64_t now_ns) const;
  Result<uint64_t, LanvikError> remove(uint64_t id) const;  // the delete writer

  Result<Snapshot, LanvikError> snapshot() const;
  size_t count() const;
  std::vector<MemoryRef> list_memories(const MemoriesFilter& f) const;
  MemoryWatchStream watch_memories(MemoriesFilter f) const;
  std::pair<std::vector<MemoryRef>, MemoryWatchStream> snapshot_and_watch_memories(MemoriesFilter f) const;

  rt::Task<Result<void, WaitStopped>> wait_for_seq(uint64_t seq) const;
  rt::Task<Result<void, TokenWaitError>> wait_for_token(WriteToken token, Duration deadline) const;

  void close() const { core_->close(); }
  bool is_running() const { return core_->is_running(); }
  const std::shared_ptr<MemoriesCore>& core() const { return core_; }

 private:
  explicit MemoriesAdapter(std::shared_ptr<MemoriesCore> c) : core_(std::move(c)) {}
  std::shared_ptr<MemoriesCore> core_;
};

}  // namespace zor::lanvik
