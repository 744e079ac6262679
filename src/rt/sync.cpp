#include "rt/sync.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace zor::rt {
namespace detail {

struct NotifyState {
  std::mutex mu;
  bool permit = false;         // at most one stored
  uint64_t generation = 0;     // bumped by notify_waiters
  WaitQueue<Unit> waiters;     // notified(): woken one at a time
  WaitQueue<Unit> watchers;    // ready(): woken whenever something is to take
};

struct NotifyWaiters {
  WaitQueue<Unit>& operator()(NotifyState& s) const { return s.waiters; }
};
struct NotifyWatchers {
  WaitQueue<Unit>& operator()(NotifyState& s) const { return s.watchers; }
};

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(size_t n) : permits(n) {}

  // `mu` held: hands permits to waiters from the front while the head's
  // request fits. Strict FIFO: a head that does not fit blocks the rest.
  void grant(Wakeups<bool>& w) {
    while (!waiters.empty() && waiters.front()->want <= permits) {
      permits -= waiters.front()->want;
      w.add(waiters.pop_front(), true);
    }
  }
  // A cancelled waiter may have been the head blocking the others.
  void on_waiter_cancelled(std::unique_lock<std::mutex>& lk) {
    Wakeups<bool> w;
    grant(w);
    lk.unlock();
  }
  void release(size_t n) {
    Wakeups<bool> w;
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
    permits = std::min(permits + n, Semaphore::kMaxPermits);
    grant(w);
  }

  std::mutex mu;
  size_t permits;
  bool closed = false;
  WaitQueue<bool> waiters;  // want = permits asked; true: granted, false: closed
};

struct SemaphoreWaiters {
  WaitQueue<bool>& operator()(SemaphoreState& s) const { return s.waiters; }
};

struct TokenState {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  WaitQueue<Unit> waiters;
  std::vector<std::weak_ptr<TokenState>> children;  // guarded by mu
  std::shared_ptr<TokenState> parent;                // keeps the chain to the root
};

struct TokenWaiters {
  WaitQueue<Unit>& operator()(TokenState& s) const { return s.waiters; }
};

void cancel_token(const std::shared_ptr<TokenState>& st) {
  std::vector<std::weak_ptr<TokenState>> children;
  {
    Wakeups<Unit> w;
    std::lock_guard<std::mutex> lk(st->mu);
    if (st->cancelled.load()) return;
    st->cancelled.store(true);
    w.add_all(st->waiters, Unit{});
    children.swap(st->children);
  }
  for (auto& c : children) {
    if (auto child = c.lock()) cancel_token(child);
  }
}

}  // namespace detail

using detail::Unit;

// ---- Notify ----

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
  detail::Wakeups<Unit> w;
  std::lock_guard<std::mutex> lk(st_->mu);
  if (!st_->waiters.empty()) {
    w.add(st_->waiters.pop_front(), Unit{});
    return;
  }
  st_->permit = true;
  w.add_all(st_->watchers, Unit{});
}

void Notify::notify_waiters() const {
  detail::Wakeups<Unit> w;
  std::lock_guard<std::mutex> lk(st_->mu);
  ++st_->generation;
  w.add_all(st_->waiters, Unit{});
  w.add_all(st_->watchers, Unit{});
}

Notify::Ticket Notify::ticket() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return Ticket{st_->generation};
}

namespace {

// With `mu` held: whether a wait that took its ticket at `generation` (none:
// a permit only) returns now, taking the permit if that is what lets it.
std::optional<Unit> take_notification(detail::NotifyState& s, std::optional<uint64_t> generation) {
  if (generation && *generation != s.generation) return Unit{};
  if (s.permit) {
    s.permit = false;
    return Unit{};
  }
  return std::nullopt;
}

std::optional<Unit> notified_now(void* source, uint64_t) {
  auto& s = *static_cast<detail::NotifyState*>(source);
  std::lock_guard<std::mutex> lk(s.mu);
  return take_notification(s, std::nullopt);
}

std::optional<Unit> notified_since_now(void* source, uint64_t generation) {
  auto& s = *static_cast<detail::NotifyState*>(source);
  std::lock_guard<std::mutex> lk(s.mu);
  return take_notification(s, generation);
}

Task<void> notified_impl(std::shared_ptr<detail::NotifyState> st, std::optional<uint64_t> generation) {
  if (detail::coop_spend()) co_await yield_now();
  detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                      co_await boost::asio::this_coro::cancellation_state);
  {
    // A stored permit (or a notify_waiters since the ticket) is taken
    // without suspending.
    std::lock_guard<std::mutex> lk(st->mu);
    if (take_notification(*st, generation)) co_return;
  }
  co_await detail::park<Unit>(
      st, [generation](detail::NotifyState& s) { return take_notification(s, generation); }, detail::NotifyWaiters{});
}

}  // namespace

TryTask<void> Notify::notified() const {
  return TryTask<void>(notified_impl(st_, std::nullopt), &notified_now, st_.get());
}

TryTask<void> Notify::notified(Ticket t) const {
  return TryTask<void>(notified_impl(st_, t.generation), &notified_since_now, st_.get(), t.generation);
}

bool Notify::try_notified(Ticket& t) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  if (t.generation != st_->generation) {
    t.generation = st_->generation;
    return true;
  }
  if (st_->permit) {
    st_->permit = false;
    return true;
  }
  return false;
}

Task<void> Notify::ready(Ticket t) const {
  return [](std::shared_ptr<detail::NotifyState> st, uint64_t generation) -> Task<void> {
    co_await detail::park<Unit>(
        st,
        [generation](detail::NotifyState& s) -> std::optional<Unit> {
          if (generation != s.generation || s.permit) return Unit{};
          return std::nullopt;
        },
        detail::NotifyWatchers{});
  }(st_, t.generation);
}

// ---- Semaphore ----

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    if (st_ && n_) st_->release(n_);
    st_ = std::move(o.st_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (st_ && n_) st_->release(n_);
}

Semaphore::Semaphore(size_t permits)
    : st_(std::make_shared<detail::SemaphoreState>(std::min(permits, kMaxPermits))) {}

Semaphore::~Semaphore() {
  if (st_) close();
}

namespace {

using AcquireResult = Result<SemaphorePermit, AcquireError>;

// acquire(n) without waiting: the permits, or AcquireError when closed;
// nothing when acquire would wait (no permits, or waiters ahead: FIFO).
std::optional<AcquireResult> acquire_now(void* source, uint64_t n) {
  auto& s = *static_cast<detail::SemaphoreState*>(source);
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.closed) return AcquireResult(Err(AcquireError{}));
  if (s.waiters.empty() && s.permits >= n) {
    s.permits -= n;
    return AcquireResult(SemaphorePermit(s.shared_from_this(), n));
  }
  return std::nullopt;
}

Task<AcquireResult> acquire_impl(std::shared_ptr<detail::SemaphoreState> st, size_t n) {
  if (detail::coop_spend()) co_await yield_now();
  detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                      co_await boost::asio::this_coro::cancellation_state);
  if (auto now = acquire_now(st.get(), n)) co_return std::move(*now);
  const bool granted = co_await detail::park<bool>(
      st,
      [n](detail::SemaphoreState& s) -> std::optional<bool> {
        if (s.closed) return false;
        if (s.waiters.empty() && s.permits >= n) {
          s.permits -= n;
          return true;
        }
        return std::nullopt;
      },
      detail::SemaphoreWaiters{}, n);
  if (!granted) co_return Err(AcquireError{});
  co_return SemaphorePermit(st, n);
}

}  // namespace

TryTask<AcquireResult> Semaphore::acquire(size_t n) const {
  return TryTask<AcquireResult>(acquire_impl(st_, n), &acquire_now, st_.get(), n);
}

Result<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(size_t n) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  if (st_->closed) return Err(TryAcquireError{TryAcquireError::Kind::Closed});
  if (!st_->waiters.empty() || st_->permits < n) return Err(TryAcquireError{TryAcquireError::Kind::NoPermits});
  st_->permits -= n;
  return SemaphorePermit(st_, n);
}

void Semaphore::add_permits(size_t n) const { st_->release(n); }

size_t Semaphore::forget_permits(size_t n) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  size_t taken = std::min(n, st_->permits);
  st_->permits -= taken;
  return taken;
}

void Semaphore::close() const {
  detail::Wakeups<bool> w;
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->closed = true;
  w.add_all(st_->waiters, false);
}

bool Semaphore::is_closed() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->closed;
}

size_t Semaphore::available_permits() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->permits;
}

// ---- CancellationToken ----

CancellationToken::CancellationToken() : st_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { detail::cancel_token(st_); }

bool CancellationToken::is_cancelled() const { return st_->cancelled.load(); }

Task<void> CancellationToken::cancelled() const {
  return [](std::shared_ptr<detail::TokenState> st) -> Task<void> {
    co_await detail::park<Unit>(
        st,
        [](detail::TokenState& s) -> std::optional<Unit> {
          if (s.cancelled.load()) return Unit{};
          return std::nullopt;
        },
        detail::TokenWaiters{});
  }(st_);
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  child->parent = st_;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->cancelled.load()) {
      child->cancelled.store(true);
    } else {
      std::erase_if(st_->children, [](const std::weak_ptr<detail::TokenState>& w) { return w.expired(); });
      st_->children.push_back(child);
    }
  }
  return CancellationToken(std::move(child));
}

}  // namespace zor::rt
