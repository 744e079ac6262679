// Parking coroutines on rt primitives.
//
// Every rt wait (channel receive, semaphore acquire, join, ...) parks the
// awaiting coroutine as a WaitNode in a FIFO WaitQueue that lives inside the
// primitive's shared state and is guarded by that state's `mu`.
//
// Invariants:
// - A node is completed at most once, and never with `mu` held: wakers unlink
//   nodes under the lock, collect them in a Wakeups list and complete them
//   after unlocking. Completion posts the coroutine's handler to the
//   coroutine's own executor; nothing is ever resumed inline.
// - Per-operation cancellation: the coroutine's cancellation slot gets a hook
//   that unlinks the node under `mu` if it is still parked and completes it
//   with operation_aborted. If a waker got there first the hook does nothing
//   and the waker's result is delivered, so a wait is either satisfied or
//   aborted, never both.
// - The hook holds the node weakly and the node holds the state weakly, so
//   parked waiters never keep a primitive alive on their own.
// - A node parked from a runtime's thread keeps that runtime (its io_context)
//   alive, since completing or destroying it posts there, and is listed in the
//   runtime until it is destroyed. A task often owns, through its own frame,
//   the primitive it waits on (the sender of the full channel it sends on):
//   frame -> state -> node -> frame is then a cycle that only the runtime can
//   break, and shutting the runtime down does so by abandoning every node
//   still parked (see Parked).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/task.h"
#include "rt/try_task.h"

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zor::rt {
Task<void> yield_now();
}

namespace zor::rt::detail {

// Cooperative budget. rt operations that complete without suspending spend
// one unit of a per-thread budget; when it runs out the operation yields once.
// A task whose channel operations are always ready thus still lets its strand
// run what is queued behind it, including an abort.
inline constexpr uint32_t kCoopBudget = 128;
inline thread_local uint32_t coop_budget = kCoopBudget;
inline bool coop_spend() {
  if (--coop_budget != 0) return false;
  coop_budget = kCoopBudget;
  return true;
}

// The fast-path step of an rt wait that need not suspend: awaiting it throws
// operation_aborted when the caller was cancelled, and spends the budget.
Task<void> coop_point();

class RuntimeImpl;

// What a runtime knows of a waiter parked by one of its tasks. Constructed on
// a runtime's thread, it registers there and holds the runtime; destroyed,
// it unregisters and then lets the runtime go (after the derived waiter has
// destroyed its handler, which may post into the runtime's io_context).
// Shutting the runtime down calls abandon() on every registered waiter.
class Parked : public std::enable_shared_from_this<Parked> {
 public:
  Parked() = default;
  virtual ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Unlinks the waiter if it is still parked and destroys its completion
  // unrun: the coroutine's frame is unwound through its executor (when the
  // runtime is stopped, by the io_context's destruction). Does nothing to a
  // waiter that a waker already took.
  virtual void abandon() = 0;

  // Lists the waiter with the runtime of the calling thread, if any. Called
  // once the waiter is owned by its shared_ptr: the registry reaches waiters
  // through weak_from_this(), which make_shared sets only after construction.
  void enlist();

 private:
  friend class RuntimeImpl;
  std::shared_ptr<RuntimeImpl> runtime_;  // empty when parked outside a runtime
  // Links in the runtime's registry, guarded by the registry shard's mutex.
  Parked* prev_ = nullptr;
  Parked* next_ = nullptr;
  uint32_t shard_ = 0;
};

// Throws operation_aborted when the calling coroutine has been cancelled and
// cancellation is not suppressed. rt operations call this on their fast paths
// so an aborted task stops at the next rt operation even when it would not
// have to suspend.
inline void check_abort(bool throw_enabled, const boost::asio::cancellation_state& cs) {
  if (throw_enabled && cs.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Completion handler for co_spawn'ed rt coroutines (which report their own
// outcome, so it ignores the exception_ptr).
// - It carries the cancellation slot but no executor: co_spawn then keeps no
//   copy of the executor inside the slot's handler, so the signal owning the
//   slot may outlive the io_context (executors must not).
// - `keep` owns the signal: co_spawn's machinery uses the slot until it
//   invokes this handler, after the coroutine's own frame is gone.
struct SpawnedHandler {
  using cancellation_slot_type = boost::asio::cancellation_slot;
  boost::asio::cancellation_slot slot;
  std::shared_ptr<void> keep;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr) const {}
};

template <class V>
class WaitQueue;

template <class V>
class WaitNode : public Parked {
 public:
  virtual ~WaitNode() = default;
  // Posts the parked coroutine's completion. Called at most once, unlocked.
  virtual void complete(boost::system::error_code ec, V v) = 0;
  // Called by the cancellation hook on the waiter's executor.
  virtual void cancel(boost::asio::cancellation_type type) = 0;

  // Per-waiter request (permits wanted, ...); set before parking, then
  // read-only.
  uint64_t want = 0;

 private:
  friend class WaitQueue<V>;
  // Link state, guarded by the owning primitive's mutex.
  WaitQueue<V>* queue_ = nullptr;
  typename std::list<std::shared_ptr<WaitNode>>::iterator pos_;
};

template <class V>
using NodePtr = std::shared_ptr<WaitNode<V>>;

// FIFO of parked waiters. Every member is called with the owner's mutex held.
template <class V>
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

  void push_back(NodePtr<V> n) {
    WaitNode<V>* raw = n.get();
    raw->queue_ = this;
    raw->pos_ = list_.insert(list_.end(), std::move(n));
  }
  const NodePtr<V>& front() const { return list_.front(); }
  NodePtr<V> pop_front() {
    NodePtr<V> n = std::move(list_.front());
    list_.pop_front();
    n->queue_ = nullptr;
    return n;
  }
  // True if `n` was parked here and is now unlinked.
  bool remove(WaitNode<V>* n) {
    if (n->queue_ != this) return false;
    list_.erase(n->pos_);
    n->queue_ = nullptr;
    return true;
  }

 private:
  std::list<NodePtr<V>> list_;
};

// Completions collected under a lock and fired after it is released. Declare
// it before the lock guard so the guard is destroyed (unlocked) first.
template <class V>
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { fire(); }

  void add(NodePtr<V> n, V v) { items_.emplace_back(std::move(n), std::move(v)); }
  // Pops and schedules every waiter of `q` with a copy of `v`.
  void add_all(WaitQueue<V>& q, const V& v) {
    while (!q.empty()) add(q.pop_front(), v);
  }
  void fire() {
    auto items = std::move(items_);
    items_.clear();
    for (auto& [n, v] : items) n->complete({}, std::move(v));
  }

 private:
  std::vector<std::pair<NodePtr<V>, V>> items_;
};

template <class V>
struct CancelHook {
  std::weak_ptr<WaitNode<V>> node;
  void operator()(boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto n = node.lock()) n->cancel(type);
  }
};

template <class Handler, class... Args>
void post_completion(Handler handler, Args... args) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

// A parked coroutine. State must have a `std::mutex mu`. When State defines
// `on_waiter_cancelled(std::unique_lock<std::mutex>&)` it is called (lock
// held, may release it) after a cancelled waiter was unlinked, so a primitive
// can hand what that waiter blocked to the ones behind it. When State defines
// `forward_cancel(cancellation_type)`, cancellation is handed to it instead and
// the waiter stays parked.
template <class V, class State, class Handler>
class ParkedWaiter final : public WaitNode<V> {
 public:
  ParkedWaiter(std::weak_ptr<State> state, Handler handler)
      : state_(std::move(state)), handler_(std::move(handler)) {}

  void complete(boost::system::error_code ec, V v) override {
    post_completion(std::move(*handler_), ec, std::move(v));
    handler_.reset();
  }

  void cancel(boost::asio::cancellation_type type) override {
    auto st = state_.lock();
    if (!st) return;
    if constexpr (requires(State& s) { s.forward_cancel(type); }) {
      st->forward_cancel(type);
    } else {
      std::unique_lock<std::mutex> lk(st->mu);
      if (!this->queue_of_me(lk, *st)) return;
      if constexpr (requires(State& s, std::unique_lock<std::mutex>& l) { s.on_waiter_cancelled(l); }) {
        st->on_waiter_cancelled(lk);
      }
      if (lk.owns_lock()) lk.unlock();
      complete(boost::asio::error::operation_aborted, V{});
    }
  }

  void abandon() override {
    auto st = state_.lock();
    if (!st) return;
    {
      std::unique_lock<std::mutex> lk(st->mu);
      if (!this->queue_of_me(lk, *st)) return;
      if constexpr (requires(State& s, std::unique_lock<std::mutex>& l) { s.on_waiter_cancelled(l); }) {
        st->on_waiter_cancelled(lk);
      }
    }
    handler_.reset();
  }

  // Set by park(): how to unlink this node from its queue in `State`.
  bool (*unlink)(State&, WaitNode<V>*) = nullptr;

 private:
  bool queue_of_me(std::unique_lock<std::mutex>&, State& s) { return unlink && unlink(s, this); }

  // The runtime is held by the Parked base, destroyed after these: destroying
  // an uncompleted handler posts the coroutine's unwinding to its executor.
  std::weak_ptr<State> state_;
  std::optional<Handler> handler_;
};

// Awaits a V from the primitive `st`. `attempt(State&)` runs with `st->mu`
// held and returns a value when the wait is already satisfied; otherwise the
// coroutine parks on `queue(State&)` with `want` until a waker completes it
// with a value (or the wait is cancelled: operation_aborted is thrown). With
// `cancellable == false` the wait ignores cancellation.
template <class V, class State, class Attempt, class QueueOf>
auto park(std::shared_ptr<State> st, Attempt attempt, [[maybe_unused]] QueueOf queue_of, uint64_t want = 0,
          bool cancellable = true) {
  // park() is always called inside a co_await expression, where g++ 12
  // destroys aggregate temporaries twice (see rt/task.h): keep attempts free
  // of owning captures.
  static_assert(std::is_trivially_destructible_v<Attempt>, "capture only trivially destructible values");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, V)>(
      [st = std::move(st), attempt = std::move(attempt), want, cancellable](auto handler) mutable {
        using H = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock<std::mutex> lk(st->mu);
        if (std::optional<V> v = attempt(*st)) {
          lk.unlock();
          post_completion(std::move(handler), boost::system::error_code{}, std::move(*v));
          return;
        }
        auto node = std::make_shared<ParkedWaiter<V, State, H>>(st, std::move(handler));
        node->enlist();
        node->want = want;
        node->unlink = +[](State& s, WaitNode<V>* n) { return QueueOf{}(s).remove(n); };
        if (cancellable && slot.is_connected()) slot.template emplace<CancelHook<V>>(CancelHook<V>{node});
        QueueOf{}(*st).push_back(std::move(node));
      },
      boost::asio::use_awaitable);
}

}  // namespace zor::rt::detail
