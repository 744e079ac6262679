#include "rt/scope.h"

#include "rt/time.h"

#include <algorithm>

namespace zor::rt {
namespace detail {

namespace {

// Below this many handles a scope does not bother pruning.
constexpr size_t kMinPrune = 64;

// Waits until `core`'s task has ended (ignoring its outcome).
Task<void> ended(std::shared_ptr<TaskCoreBase> core) {
  co_await park<Unit>(
      core,
      [](TaskCoreBase& c) -> std::optional<Unit> {
        if (c.state != TaskCoreBase::State::Running) return Unit{};
        return std::nullopt;
      },
      [](TaskCoreBase& c) -> WaitQueue<Unit>& { return c.joiners; });
}

Task<void> all_ended(const std::vector<std::shared_ptr<TaskCoreBase>>* cores) {
  for (const auto& c : *cores) co_await ended(c);
}

}  // namespace

bool has_ended(const std::shared_ptr<TaskCoreBase>& c) { return c->finished.load(std::memory_order_acquire); }

std::vector<std::shared_ptr<TaskCoreBase>> ScopeState::close() {
  std::vector<std::shared_ptr<TaskCoreBase>> out;
  std::lock_guard<std::mutex> lk(mu);
  closed = true;
  out.swap(handles);
  return out;
}

void track_locked(ScopeState& st, std::shared_ptr<TaskCoreBase> core) {
  if (st.handles.size() >= st.prune_at) {
    std::erase_if(st.handles, has_ended);
    st.prune_at = std::max(kMinPrune, 2 * st.handles.size());
  }
  st.handles.push_back(std::move(core));
}

Task<ScopeShutdown> shutdown_scope(std::shared_ptr<ScopeState> st, std::chrono::nanoseconds bound,
                                   std::chrono::nanoseconds abort_bound) {
  auto cores = st->close();
  st->token.cancel();
  // The waits read `cores` through a pointer: this frame outlives them.
  (void)co_await timeout(bound, all_ended(&cores));
  ScopeShutdown out;
  std::vector<std::shared_ptr<TaskCoreBase>> aborted;
  for (auto& c : cores) {
    if (has_ended(c)) {
      ++out.finished;
    } else {
      c->request_abort();
      ++out.aborted;
      aborted.push_back(c);
    }
  }
  if (!aborted.empty() && abort_bound > std::chrono::nanoseconds(0)) {
    (void)co_await timeout(abort_bound, all_ended(&aborted));
  }
  co_return out;
}

}  // namespace detail

namespace {

void cancel_and_abort(detail::ScopeState& st) {
  auto cores = st.close();
  st.token.cancel();
  for (auto& c : cores) c->request_abort();
}

}  // namespace

TaskScope::TaskScope(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), st_(std::make_shared<detail::ScopeState>(CancellationToken())) {}

TaskScope::TaskScope(boost::asio::any_io_executor ex, const CancellationToken& parent)
    : ex_(std::move(ex)), st_(std::make_shared<detail::ScopeState>(parent.child_token())) {}

void TaskScope::abort_all() const {
  if (st_) cancel_and_abort(*st_);
}

TaskScope::~TaskScope() {
  if (st_) cancel_and_abort(*st_);
}

TaskScope& TaskScope::operator=(TaskScope&& o) noexcept {
  if (this != &o) {
    if (st_) cancel_and_abort(*st_);
    ex_ = std::move(o.ex_);
    st_ = std::move(o.st_);
  }
  return *this;
}

bool TaskScope::is_closed() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->closed;
}

size_t TaskScope::running() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return static_cast<size_t>(std::count_if(st_->handles.begin(), st_->handles.end(),
                                           [](const auto& c) { return !detail::has_ended(c); }));
}

size_t TaskScope::tracked() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->handles.size();
}

}  // namespace zor::rt
