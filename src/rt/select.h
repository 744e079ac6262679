// Waiting on several things at once, taking exactly one.
//
//   auto r = co_await select(on_recv(rx), on_notified(stop), on_sleep(deadline));
//   switch (r.index()) { case 0: ...std::get<0>(r)... }
//
// Design: every branch is readiness-based. A branch offers
//   std::optional<output> try_take();   // takes only when something is there
//   Task<void> ready();                 // waits until try_take may succeed;
//                                       // consumes nothing; may wake spuriously
// select() first tries the branches in order (Order::Biased: as written;
// Order::Random: from a random branch onwards, so no branch starves) and
// returns the first value taken. When none has anything, it waits for any
// branch's ready() (each runs as a child coroutine on the caller's strand),
// cancels the other waits and awaits their end, then tries again. Since
// waiting consumes nothing, a losing branch loses nothing: its item stays in
// its channel for a later select or recv.
//
// Branch objects refer to the receivers/notifiers passed to them, which must
// outlive the select (they do when select is awaited where they live).
#pragma once

#include "rt/broadcast.h"
#include "rt/join.h"
#include "rt/mpsc.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/watch.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace zor::rt {

enum class Order { Random, Biased };

namespace detail {

// Completes once any of `waits` completed and all the others were cancelled
// and have ended. Rethrows a wait's own failure; operation_aborted when the
// caller was cancelled.
Task<void> race_ready(std::vector<Task<void>> waits);
// A uniformly random index below n (per-thread generator).
size_t random_index(size_t n);
// Completes at `deadline`. A wait parked on the runtime's deadline queue
// rather than a timer of its own: cancelling it (the usual end of a select's
// sleep branch) completes on the caller's strand, with no timer completion
// to come back through the io_context (which, for a block_on caller, would
// wake a worker and then the caller again).
Task<void> sleep_parked_until(std::chrono::steady_clock::time_point deadline);

template <class Out, size_t I, class B>
void try_branch(B& b, std::optional<Out>& out) {
  if (auto v = b.try_take()) out.emplace(std::in_place_index<I>, std::move(*v));
}

template <class Out, class Tuple, size_t... I>
void try_branch_at(Tuple& t, size_t i, std::optional<Out>& out, std::index_sequence<I...>) {
  ((I == i ? try_branch<Out, I>(std::get<I>(t), out) : void()), ...);
}

}  // namespace detail

template <Order O = Order::Random, class... B>
Task<std::variant<typename B::output...>> select(B... branches) {
  static_assert(sizeof...(B) > 0, "select needs at least one branch");
  using Out = std::variant<typename B::output...>;
  constexpr size_t N = sizeof...(B);
  std::tuple<B...> bs(std::move(branches)...);
  co_await detail::coop_point();
  for (;;) {
    const size_t start = O == Order::Biased ? 0 : detail::random_index(N);
    std::optional<Out> out;
    for (size_t k = 0; k < N && !out; ++k) {
      detail::try_branch_at<Out>(bs, (start + k) % N, out, std::index_sequence_for<B...>{});
    }
    if (out) co_return std::move(*out);
    std::vector<Task<void>> waits;
    waits.reserve(N);
    std::apply([&](auto&... b) { (waits.push_back(b.ready()), ...); }, bs);
    co_await detail::race_ready(std::move(waits));
  }
}

// ---- branches ----

// An item from an mpsc receiver; nullopt when the channel is closed.
template <class T>
struct RecvBranch {
  using output = std::optional<T>;
  const mpsc::Receiver<T>* rx;
  std::optional<output> try_take() {
    auto r = rx->try_recv();
    std::optional<output> out;
    if (r) {
      out.emplace(std::in_place, std::move(*r));
    } else if (r.error().is_disconnected()) {
      out.emplace();  // closed
    }
    return out;
  }
  Task<void> ready() { return rx->ready(); }
};
template <class T>
RecvBranch<T> on_recv(const mpsc::Receiver<T>& rx) {
  return {&rx};
}

// A notification (a stored permit, or a notify_waiters() since the branch was
// made).
struct NotifiedBranch {
  using output = std::monostate;
  Notify notify;
  Notify::Ticket ticket;
  std::optional<output> try_take() {
    if (notify.try_notified(ticket)) return output{};
    return std::nullopt;
  }
  Task<void> ready() { return notify.ready(ticket); }
};
inline NotifiedBranch on_notified(const Notify& n) { return {n, n.ticket()}; }

// A deadline passing.
struct SleepBranch {
  using output = std::monostate;
  std::chrono::steady_clock::time_point deadline;
  std::optional<output> try_take() {
    if (std::chrono::steady_clock::now() >= deadline) return output{};
    return std::nullopt;
  }
  Task<void> ready() { return detail::sleep_parked_until(deadline); }
};
inline SleepBranch on_sleep_until(std::chrono::steady_clock::time_point deadline) { return {deadline}; }
SleepBranch on_sleep(Duration d);

// A token being cancelled.
struct CancelledBranch {
  using output = std::monostate;
  CancellationToken token;
  std::optional<output> try_take() {
    if (token.is_cancelled()) return output{};
    return std::nullopt;
  }
  Task<void> ready() { return token.cancelled(); }
};
inline CancelledBranch on_cancelled(const CancellationToken& t) { return {t}; }

// A watch value this receiver has not seen (then marked seen), or Closed.
template <class T>
struct ChangedBranch {
  using output = Result<void, watch::Closed>;
  const watch::Receiver<T>* rx;
  std::optional<output> try_take() {
    auto c = rx->has_changed();
    if (!c) return output(Err(watch::Closed{}));
    if (!*c) return std::nullopt;
    (void)rx->borrow_and_update();
    return output{};
  }
  Task<void> ready() { return rx->ready(); }
};
template <class T>
ChangedBranch<T> on_changed(const watch::Receiver<T>& rx) {
  return {&rx};
}

// A broadcast value, or Lagged/Closed.
template <class T>
struct BroadcastBranch {
  using output = Result<T, broadcast::RecvError>;
  const broadcast::Receiver<T>* rx;
  std::optional<output> try_take() {
    auto r = rx->try_recv();
    if (r) return output(std::move(*r));
    switch (r.error().kind) {
      case broadcast::TryRecvError::Kind::Empty:
        return std::nullopt;
      case broadcast::TryRecvError::Kind::Lagged:
        return output(Err(broadcast::RecvError{broadcast::RecvError::Kind::Lagged, r.error().skipped}));
      case broadcast::TryRecvError::Kind::Closed:
        break;
    }
    return output(Err(broadcast::RecvError{broadcast::RecvError::Kind::Closed, 0}));
  }
  Task<void> ready() { return rx->ready(); }
};
template <class T>
BroadcastBranch<T> on_broadcast(const broadcast::Receiver<T>& rx) {
  return {&rx};
}

// A task's end.
template <class T>
struct JoinBranch {
  using output = Result<T, JoinError>;
  const JoinHandle<T>* handle;
  std::optional<output> try_take() { return handle->try_join(); }
  Task<void> ready() { return handle->finished(); }
};
template <class T>
JoinBranch<T> on_join(const JoinHandle<T>& h) {
  return {&h};
}

}  // namespace zor::rt
