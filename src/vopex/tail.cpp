#include "vopex/tail.h"

namespace zor::vopex {

TailSender& TailSender::operator=(TailSender&& o) noexcept {
  if (this != &o) {
    finish(std::nullopt);
    q_ = std::move(o.q_);
  }
  return *this;
}

TailSender::Push TailSender::try_push(const VopexEvent& e) {
  {
    std::lock_guard lk(q_->mu);
    if (q_->reader_gone) return Push::ReaderGone;
    if (q_->events >= q_->capacity) return Push::Full;
    q_->items.emplace_back(e);
    ++q_->events;
  }
  q_->cv.notify_all();
  q_->notify.notify_waiters();
  return Push::Accepted;
}

void TailSender::finish(std::optional<VopexError> terminal) {
  if (!q_) return;
  {
    std::lock_guard lk(q_->mu);
    if (!q_->sender_done) {
      if (terminal && !q_->terminal && !q_->reader_gone) {
        q_->items.emplace_back(std::move(*terminal));
        q_->terminal = true;
      }
      q_->sender_done = true;
    }
  }
  q_->cv.notify_all();
  q_->notify.notify_waiters();
  q_.reset();
}

TailReader::~TailReader() {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  q_->reader_gone = true;
  q_->items.clear();
}

namespace {
std::optional<TailItem> pop_locked(detail::TailQueue& q) {
  TailItem it = std::move(q.items.front());
  q.items.pop_front();
  if (std::holds_alternative<VopexEvent>(it)) --q.events;
  return it;
}
}  // namespace

std::optional<TailItem> TailReader::next() {
  std::unique_lock lk(q_->mu);
  q_->cv.wait(lk, [&] { return !q_->items.empty() || q_->sender_done; });
  if (q_->items.empty()) return std::nullopt;
  return pop_locked(*q_);
}

std::optional<TailItem> TailReader::try_next(bool& ended) {
  std::lock_guard lk(q_->mu);
  ended = false;
  if (!q_->items.empty()) return pop_locked(*q_);
  ended = q_->sender_done;
  return std::nullopt;
}

rt::Task<std::optional<TailItem>> TailReader::next_async() {
  auto q = q_;
  for (;;) {
    auto ticket = q->notify.ticket();
    {
      std::lock_guard lk(q->mu);
      if (!q->items.empty()) co_return pop_locked(*q);
      if (q->sender_done) co_return std::nullopt;
    }
    co_await q->notify.notified(ticket);
  }
}

TailReader refused_tail(VopexError e) {
  auto q = std::make_shared<detail::TailQueue>(1);
  TailReader r(q);
  TailSender s(std::move(q));
  s.finish(std::move(e));
  return r;
}

}  // namespace zor::vopex
