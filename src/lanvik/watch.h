// Watch streams: a live filtered query over a task or memory store. The
// stream yields the whole result list, first as it stands when the watch
// starts, then each time the fold applied entries that change it (bursts
// are coalesced; a slow reader sees only the newest list).
//
// The watch task holds the store's core, so a live watch keeps the store
// folding. It ends when every stream is dropped, or when the fold ends (the
// core's applied-sequence broadcast closes then): streams then yield what
// they have not seen and end.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "lanvik/filter.h"
#include "rt/broadcast.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace zor::lanvik {

namespace watch_detail {

template <class Rec>
using Slot = rt::watch::Sender<std::vector<Rec>>;

// Every reader of the watch's channel has gone.
template <class Rec>
struct ReadersGone {
  using output = std::monostate;
  const Slot<Rec>* tx;
  std::optional<output> try_take() {
    if (tx->is_closed()) return output{};
    return std::nullopt;
  }
  rt::Task<void> ready() { return tx->closed(); }
};

// A change notification (true) or the end of the broadcast (false). A lag
// report counts as a change: every evaluation reads the whole state.
struct Applied {
  using output = bool;
  const rt::broadcast::Receiver<uint64_t>* rx;
  std::optional<output> try_take() {
    auto r = rx->try_recv();
    if (r) return true;
    switch (r.error().kind) {
      case rt::broadcast::TryRecvError::Kind::Lagged:
        return true;
      case rt::broadcast::TryRecvError::Kind::Closed:
        return false;
      case rt::broadcast::TryRecvError::Kind::Empty:
        break;
    }
    return std::nullopt;
  }
  rt::Task<void> ready() { return rx->ready(); }
};

template <class Core, class Filter, class Rec>
std::vector<Rec> evaluate_locked(const Core& core, const Filter& f) {
  std::shared_lock lk(core.state_lock());
  return evaluate(f, core.state);
}

template <class Core, class Filter, class Rec>
rt::Task<void> run(std::shared_ptr<Core> core, Filter filter, rt::broadcast::Receiver<uint64_t> sub, Slot<Rec> tx,
                   std::vector<Rec> last) {
  for (;;) {
    auto gone = ReadersGone<Rec>{&tx};
    auto change = Applied{&sub};
    auto wait = rt::select<rt::Order::Random>(std::move(gone), std::move(change));
    auto woke = co_await std::move(wait);
    if (woke.index() == 0 || !std::get<1>(woke)) co_return;
    bool ended = false;
    for (;;) {
      auto more = Applied{&sub}.try_take();
      if (!more) break;
      if (!*more) {
        ended = true;
        break;
      }
    }
    auto now = evaluate_locked<Core, Filter, Rec>(*core, filter);
    if (!same_results(now, last)) {
      if (!tx.send(now)) co_return;
      last = std::move(now);
    }
    if (ended) co_return;
    co_await rt::yield_now();
  }
}

}  // namespace watch_detail

template <class Rec>
class WatchStream {
 public:
  explicit WatchStream(rt::watch::Receiver<std::vector<Rec>> rx) : st_(std::make_shared<State>(std::move(rx))) {}

  // The next list, or none once the watch ended and every list was seen.
  // A pending next() keeps the stream's reader alive until it completes.
  rt::Task<std::optional<std::vector<Rec>>> next() { return next_of(st_); }

  // Drops the first list this stream yields when it equals `snapshot`.
  void skip_first_if(std::vector<Rec> snapshot) { st_->skip.emplace(std::move(snapshot)); }

 private:
  struct State {
    explicit State(rt::watch::Receiver<std::vector<Rec>> r) : rx(std::move(r)) {}
    rt::watch::Receiver<std::vector<Rec>> rx;
    bool first = true;
    std::optional<std::vector<Rec>> skip;
  };

  static rt::Task<std::optional<std::vector<Rec>>> next_of(std::shared_ptr<State> st) {
    for (;;) {
      if (st->first) {
        st->first = false;
      } else {
        auto changed = st->rx.changed();
        auto r = co_await std::move(changed);
        if (!r) co_return std::nullopt;
      }
      auto list = *st->rx.borrow_and_update();
      if (st->skip) {
        const bool equal = same_results(list, *st->skip);
        st->skip.reset();
        if (equal) continue;
      }
      co_return std::optional<std::vector<Rec>>(std::move(list));
    }
  }

  std::shared_ptr<State> st_;
};

// Starts a watch over `core` (its state, its applied-seq broadcast, its
// runtime). A watch always orders: id ascending when the filter names none.
template <class Rec, class Core, class Filter>
WatchStream<Rec> start_watch(const std::shared_ptr<Core>& core, Filter filter) {
  if (!filter.order_by) filter.order_by = OrderBy::IdAsc;
  auto sub = core->applied_seqs();  // before the first evaluation: no change goes unnoticed
  auto initial = watch_detail::evaluate_locked<Core, Filter, Rec>(*core, filter);
  auto [tx, rx] = rt::watch::channel<std::vector<Rec>>(initial);
  auto task = watch_detail::run<Core, Filter, Rec>(core, std::move(filter), std::move(sub), std::move(tx),
                                                   std::move(initial));
  (void)core->runtime().spawn(std::move(task));
  return WatchStream<Rec>(std::move(rx));
}

// The current list and a stream that does not repeat it.
template <class Rec, class Core, class Filter>
std::pair<std::vector<Rec>, WatchStream<Rec>> snapshot_and_watch(const std::shared_ptr<Core>& core, Filter filter) {
  if (!filter.order_by) filter.order_by = OrderBy::IdAsc;
  auto snapshot = watch_detail::evaluate_locked<Core, Filter, Rec>(*core, filter);
  auto stream = start_watch<Rec>(core, std::move(filter));
  stream.skip_first_if(snapshot);
  return {std::move(snapshot), std::move(stream)};
}

}  // namespace zor::lanvik
