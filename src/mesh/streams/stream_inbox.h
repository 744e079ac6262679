// StreamInbox: one stream's data, pulled by the application at its own
// pace. Opening an inbox registers it as the stream's handler; the receive
// path pushes each event into its bounded queue (capacity at least 1). An
// unreliable packet that does not fit whole is dropped, counted (here and
// by the dispatch). A reliable packet is taken past the capacity: its
// sender gets the packet's credit back only as the application receives
// its events, so a paused receiver holds the sender within its window;
// past kReliableBacklogBytes of such events (a sender ignoring its credit)
// a reliable packet is refused unrecorded and resent.
//
// Receiving: one receiver at a time (the receiver lock; a second receiver
// waits for it first, and its own timeout starts once it has it).
// recv(timeout) returns nothing at once once the inbox is closed; else the
// oldest message, waiting until one arrives, the deadline passes (a
// deadline beyond the clock's range waits without limit) or the sending
// side is gone. try_recv never waits for data and still drains what is
// queued after a close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>

#include "base/sharded_map.h"

#include "mesh/inbound.h"

namespace zor::mesh::streams {

class StreamInbox final : public StreamHandler {
 public:
  explicit StreamInbox(uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void on_stream_data(StreamData data) override;
  bool has_room(size_t events, uint64_t bytes, bool reliable) const override;
  uint64_t pending() const override;

  // Blocks the calling thread (never call it on a runtime thread).
  std::optional<StreamData> recv(uint64_t timeout_secs, uint32_t timeout_nanos);
  std::optional<StreamData> try_recv();

  // Sets the closed flag once; the first close also leaves the node's
  // handler table (when registered) and wakes a waiting receiver.
  void close();
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // The sending side is gone (the node dropped the registration).
  void detach_senders();

  using HandlerTable = ShardedMap<uint64_t, std::shared_ptr<StreamHandler>>;
  void bind_registration(std::weak_ptr<HandlerTable> table, uint64_t stream_id);
  void note_dropped(size_t events) override { dropped_.fetch_add(events, std::memory_order_relaxed); }
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  const uint64_t capacity_;
  std::atomic<bool> closed_{false};
  std::mutex receiver_lock_;  // one receiver at a time
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<StreamData> queue_;  // guarded by lock_
  uint64_t bytes_ = 0;            // payload bytes queued; guarded by lock_
  bool senders_gone_ = false;     // guarded by lock_
  // A receiver waits in recv (guarded by lock_); one receiver at a time.
  bool receiver_asleep_ = false;
  // A push notified the sleeping receiver, which has not run since
  // (guarded by lock_): later pushes add no further wake-up.
  bool wake_given_ = false;
  std::atomic<uint64_t> dropped_{0};
  // The oldest event, out of the queue (lock_ held); its credit token goes
  // with it, let go by the caller once it hands the event on.
  StreamData pop_front_locked();
  std::mutex registration_lock_;  // guards the two fields below
  std::weak_ptr<HandlerTable> table_;
  uint64_t stream_id_ = 0;
};

}  // namespace zor::mesh::streams
