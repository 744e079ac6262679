#include "lanvik/adapter.h"

#include <cassert>
#include <variant>

#include "channel/name.h"
#include "lanvik/event_meta.h"
#include "rt/select.h"  // the token wait: notification or deadline
#include "vopex/tail.h"

namespace zor::lanvik {

const char* StartPosition::name() const {
  switch (kind) {
    case Kind::Beginning:
      return "Beginning";
    case Kind::LiveTail:
      return "LiveTail";
    case Kind::FromSeq:
      return "FromSeq";
  }
  return "Beginning";
}

uint64_t resolve_start(const StartPosition& p, const vopex::VopexFile& file) {
  switch (p.kind) {
    case StartPosition::Kind::Beginning:
      return 0;
    case StartPosition::Kind::LiveTail:
      return file.next_seq();
    case StartPosition::Kind::FromSeq:
      return p.seq;
  }
  return 0;
}

Result<std::shared_ptr<vopex::VopexFile>, LanvikError> open_channel_file(const vopex::Vopex& vopex,
                                                                         std::string_view channel,
                                                                         const vopex::VopexFileConfig& config) {
  auto name = channel::ChannelName::make(channel);
  if (!name) return Err(LanvikError::from(vopex::VopexError::channel(name.error().display())));
  auto file = vopex.open_file(*name, config);
  if (!file) return Err(LanvikError::from(std::move(file.error())));
  return std::move(*file);
}

AdapterCore::AdapterCore(std::shared_ptr<vopex::VopexFile> file, rt::Handle runtime, uint64_t origin_hash,
                         uint64_t next_origin_seq, uint64_t start_seq, const AdapterOptions& options)
    : file_(std::move(file)),
      runtime_(std::move(runtime)),
      origin_hash_(origin_hash),
      origin_counter_(next_origin_seq),
      start_seq_(start_seq),
      policy_(options.fold_error_policy),
      applied_seq_(start_seq - 1),
      folded_through_(start_seq - 1),
      applied_source_(rt::broadcast::channel<uint64_t>(kAppliedCapacity).second) {
  auto [tx, rx] = rt::broadcast::channel<uint64_t>(kAppliedCapacity);
  applied_source_ = std::move(rx);
  applied_tx_.emplace(std::move(tx));
  if (options.wait_queue_capacity != 0) {
    // A larger bound is a caller's mistake, not input.
    assert(options.wait_queue_capacity <= rt::Semaphore::kMaxPermits);
    wait_permits_.emplace(static_cast<size_t>(options.wait_queue_capacity));
  }
}

AdapterCore::~AdapterCore() {
  // The fold holds the core weakly: tell it that nobody is left.
  wake_fold();
}

void AdapterCore::set_waker(rt::Notify n) {
  std::lock_guard lk(waker_mu_);
  waker_ = std::move(n);
}

void AdapterCore::wake_fold() const {
  rt::Notify n;
  {
    std::lock_guard lk(waker_mu_);
    n = waker_;
  }
  n.notify_waiters();
}

Result<uint64_t, LanvikError> AdapterCore::append_event(uint8_t kind, size_t reserve,
                                                        const std::function<void(std::vector<uint8_t>&)>& body) {
  const Bytes payload = make_event(kind, reserve, body);
  if (is_closed()) return Err(LanvikError::adapter_closed());
  auto r = file_->append(payload);
  if (!r) return Err(LanvikError::from(std::move(r.error())));
  const std::span<const uint8_t> written[1] = {payload.span()};
  help_fold(*r, written);
  return *r;
}

Bytes AdapterCore::make_event(uint8_t kind, size_t reserve, const std::function<void(std::vector<uint8_t>&)>& body) {
  const uint64_t seq = origin_counter_.fetch_add(1, std::memory_order_acq_rel);
  std::vector<uint8_t> payload;
  payload.reserve(reserve);
  begin_event(payload, kind, origin_hash_, seq);
  body(payload);
  seal_event(payload);
  return Bytes::from_vector(std::move(payload));
}

Result<uint64_t, LanvikError> AdapterCore::append_events(std::span<const Bytes> events,
                                                         std::optional<uint64_t> expected, bool fold) {
  assert(!events.empty());
  if (is_closed()) return Err(LanvikError::adapter_closed());
  auto r = expected ? file_->append_batch_expecting(*expected, events) : file_->append_batch(events);
  if (!r) return Err(LanvikError::from(std::move(r.error())));
  const uint64_t first = **r;
  if (!fold) return first + events.size() - 1;
  std::vector<std::span<const uint8_t>> written;
  written.reserve(events.size());
  for (const Bytes& e : events) written.push_back(e.span());
  help_fold(first, written);
  return first + events.size() - 1;
}

void AdapterCore::help_fold(uint64_t first, std::span<const std::span<const uint8_t>> payloads) {
  if (!is_running() || is_closed()) return;
  // kNone + 1 wraps to 0: nothing applied yet and the fold starts at 0.
  if (applied_seq() + 1 == first) {
    for (size_t i = 0; i < payloads.size(); ++i)
      if (!apply(first + i, payloads[i], false)) return;
    return;
  }
  (void)fold_pending();
}

bool AdapterCore::fold_pending(uint64_t most) {
  const uint64_t from = applied_seq() + 1;  // kNone + 1 wraps to 0
  const uint64_t end = file_->next_seq();
  if (from >= end) return true;
  if (!is_running() || is_closed() || end - from > most) return false;
  for (const auto& e : file_->read_range(from, end))
    if (!apply(e.seq, e.payload, false)) return false;
  return true;
}

void AdapterCore::close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) wake_fold();
}

rt::broadcast::Receiver<uint64_t> AdapterCore::applied_seqs() const { return applied_source_.resubscribe(); }

AdapterCore::Counters AdapterCore::counters() const {
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {ld(fold_errors_),    ld(retention_gaps_),    ld(token_waits_),  ld(token_timeouts_),
          ld(token_saturated_), ld(token_wrong_origin_), ld(token_wait_ns_)};
}

void AdapterCore::raise_origin(std::span<const uint8_t> payload) {
  if (payload.size() < kEventMetaLen) return;
  const EventMeta m = read_event_meta(payload);
  if (m.origin_hash != origin_hash_ || m.seq == kNone) return;
  uint64_t cur = origin_counter_.load(std::memory_order_acquire);
  while (cur < m.seq + 1 && !origin_counter_.compare_exchange_weak(cur, m.seq + 1, std::memory_order_acq_rel)) {
  }
}

bool AdapterCore::apply(uint64_t seq, std::span<const uint8_t> payload, bool by_fold) {
  if (seq == kNone) return false;
  // An entry already looked at (folded by its writer, or a fresh tail
  // overlapping the catch-up). applied_seq only grows, so this needs no lock.
  auto looked_at = [this](uint64_t s) {
    const uint64_t ap = applied_seq_.load(std::memory_order_acquire);
    return ap != kNone && s <= ap;
  };
  if (looked_at(seq)) return true;
  Result<void, LanvikError> r;
  bool advanced = false;
  {
    std::unique_lock lk(state_mu_);
    const uint64_t ap = applied_seq_.load(std::memory_order_relaxed);
    if (ap != kNone && seq <= ap) return true;
    // A writer applies nothing the fold would not: not after its end (set
    // under this lock), nor once the core is closed.
    if (!by_fold && (!is_running() || is_closed())) return false;
    r = fold_locked(seq, payload);
    const bool decode_failure = !r && r.error().is_decode();
    advanced = r || decode_failure || policy_ == FoldErrorPolicy::Continue;
    // A failure that stops the fold is the fold's to meet and count.
    if (!advanced && !by_fold) return false;
    if (r || decode_failure) raise_origin(payload);
    // Log sequence numbers are consecutive, so a jump means the entries in
    // between were removed by retention before the fold read them.
    const bool gap = seq != ap + 1;
    if (gap) retention_gaps_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t ft = folded_through_.load(std::memory_order_relaxed);
    if (r && (seq == ft + 1 || (gap && ft == ap))) folded_through_.store(seq, std::memory_order_release);
    if (advanced) {
      applied_seq_.store(seq, std::memory_order_release);
      // Under the state lock, so the broadcast carries every applied entry
      // once and in log order, whoever applied it.
      if (applied_tx_) (void)applied_tx_->send(seq);
    }
  }
  if (!r) fold_errors_.fetch_add(1, std::memory_order_relaxed);
  applied_notify_.notify_waiters();
  return advanced;
}

void AdapterCore::on_fold_end() {
  {
    // Nothing is applied after the fold's end: close the broadcast.
    std::unique_lock lk(state_mu_);
    running_.store(false, std::memory_order_release);
    applied_tx_.reset();
  }
  applied_notify_.notify_waiters();
}

// Entries a catch-up applies between two yields of the fold task.
constexpr uint64_t kCatchUpChunk = 4096;

struct FoldRun {
  enum class Step { Go, Lagged, Stop };

  // One chunk of the catch-up after a lag: applies retained entries the
  // fold has not seen; once none is left, `fresh` is a new tail from the
  // file's end.
  static Step catch_up_chunk(AdapterCore& c,
                             std::optional<vopex::TailReader>& fresh) {
    const uint64_t next = c.applied_seq() + 1;  // start_seq when nothing was applied
    const uint64_t end = c.file_->next_seq();
    if (next >= end) {
      fresh.emplace(c.file_->tail(end));
      return Step::Go;
    }
    auto events = c.file_->read_range(next, end - next > kCatchUpChunk ? next + kCatchUpChunk : end);
    // Retention may have removed a whole chunk's worth: look further.
    if (events.empty()) events = c.file_->read_range(next, end);
    if (events.empty()) return Step::Stop;
    for (const auto& e : events) {
      if (!c.apply(e.seq, e.payload, true)) return Step::Stop;
    }
    return Step::Go;
  }

  // One tail item.
  static Step take(const std::weak_ptr<AdapterCore>& weak, vopex::TailItem item) {
    auto core = weak.lock();
    if (!core || core->is_closed()) return Step::Stop;
    if (auto* ev = std::get_if<vopex::VopexEvent>(&item)) return core->apply(ev->seq, ev->payload, true) ? Step::Go : Step::Stop;
    if (std::get<vopex::VopexError>(item).kind != vopex::VopexError::Kind::Lagged) return Step::Stop;
    return Step::Lagged;
  }

  // Catches up chunk by chunk, yielding between chunks; the new tail, or
  // none when the fold must stop.
  static rt::Task<std::optional<vopex::TailReader>> catch_up(std::weak_ptr<AdapterCore> weak) {
    std::optional<vopex::TailReader> fresh;
    for (;;) {
      {
        auto core = weak.lock();
        if (!core) co_return std::nullopt;
        if (catch_up_chunk(*core, fresh) == Step::Stop) co_return std::nullopt;
      }
      if (fresh) co_return fresh;
      co_await rt::yield_now();
    }
  }

  // Points the core's waker at `tail`; false when the core is gone.
  static bool adopt(const std::weak_ptr<AdapterCore>& weak, const vopex::TailReader& tail) {
    auto core = weak.lock();
    if (!core) return false;
    core->set_waker(tail.notifier());
    return true;
  }

  // The fold: registers on the tail's notifier, then checks for the end
  // (closed, or the core gone), takes what the tail holds, and sleeps
  // until the next push, the tail's end, close() or the core's end.
  static rt::Task<void> run(std::weak_ptr<AdapterCore> weak, vopex::TailReader tail) {
    bool stop = false;
    while (!stop) {
      rt::Notify notifier = tail.notifier();
      const auto ticket = notifier.ticket();
      {
        auto core = weak.lock();
        if (!core || core->is_closed()) break;
      }
      bool ended = false, switched = false;
      size_t taken = 0;
      while (auto item = tail.try_next(ended)) {
        const Step step = take(weak, std::move(*item));
        if (step == Step::Stop) {
          stop = true;
          break;
        }
        if (step == Step::Lagged) {
          auto c = catch_up(weak);
          auto fresh = co_await std::move(c);
          if (!fresh || !adopt(weak, *fresh)) {
            stop = true;
            break;
          }
          tail = std::move(*fresh);
          switched = true;
          break;
        }
        if (++taken % 256 == 0) co_await rt::yield_now();
      }
      if (stop || ended) break;
      if (switched) continue;  // register on the new tail first
      co_await notifier.notified(ticket);
    }
    if (auto core = weak.lock()) core->on_fold_end();
  }
};

void AdapterCore::start_fold(const std::shared_ptr<AdapterCore>& core) {
  auto tail = core->file_->tail(core->start_seq_);
  core->set_waker(tail.notifier());
  auto task = FoldRun::run(core, std::move(tail));
  (void)core->runtime_.spawn(std::move(task));
}

rt::Task<Result<void, WaitStopped>> AdapterCore::wait_for_seq(std::shared_ptr<AdapterCore> c, uint64_t seq) {
  if (seq < c->start_seq_) co_return Result<void, WaitStopped>{};
  for (;;) {
    auto ticket = c->applied_notify_.ticket();
    uint64_t ap = c->applied_seq();
    if (ap != kNone && ap >= seq) co_return Result<void, WaitStopped>{};
    if (!c->is_running()) {
      ap = c->applied_seq();  // the fold's last entry may land just before it ends
      if (ap != kNone && ap >= seq) co_return Result<void, WaitStopped>{};
      co_return Err(WaitStopped{as_optional(ap)});
    }
    co_await c->applied_notify_.notified(ticket);
  }
}

Result<void, TokenWaitError> AdapterCore::poll_token(WriteToken token) {
  using K = TokenWaitError::Kind;
  if (token.origin_hash != origin_hash_) {
    token_wrong_origin_.fetch_add(1, std::memory_order_relaxed);
    return Err(TokenWaitError{K::WrongOrigin, token.origin_hash, origin_hash_, {}});
  }
  const bool running = is_running();
  const uint64_t ft = folded_through();
  if (ft != kNone && ft >= token.seq) return {};
  if (running) return Err(TokenWaitError{K::TimedOut, 0, 0, {}});
  return Err(TokenWaitError{K::FoldEnded, 0, 0, as_optional(ft)});
}

rt::Task<Result<void, TokenWaitError>> AdapterCore::wait_for_token(std::shared_ptr<AdapterCore> c, WriteToken token,
                                                                    Duration deadline) {
  using K = TokenWaitError::Kind;
  using Out = Result<void, TokenWaitError>;
  if (deadline.is_zero()) co_return c->poll_token(token);
  if (token.origin_hash != c->origin_hash_) {
    c->token_wrong_origin_.fetch_add(1, std::memory_order_relaxed);
    co_return Err(TokenWaitError{K::WrongOrigin, token.origin_hash, c->origin_hash_, {}});
  }
  std::optional<rt::SemaphorePermit> permit;
  if (c->wait_permits_) {
    auto p = c->wait_permits_->try_acquire(1);
    if (!p) {
      c->token_saturated_.fetch_add(1, std::memory_order_relaxed);
      co_return Err(TokenWaitError{K::QueueSaturated, 0, 0, {}});
    }
    permit.emplace(std::move(*p));
  }
  c->token_waits_.fetch_add(1, std::memory_order_relaxed);
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto wanted = deadline.to_chrono();
  const auto room = Clock::time_point::max() - started;
  const auto until = wanted >= room ? started + std::chrono::seconds(946'080'000) : started + wanted;

  Out out;
  for (;;) {
    auto ticket = c->applied_notify_.ticket();
    if (token.seq < c->start_seq_) break;
    uint64_t ft = c->folded_through();
    if (ft != kNone && ft >= token.seq) break;
    if (!c->is_running()) {
      ft = c->folded_through();
      if (ft != kNone && ft >= token.seq) break;
      out = Err(TokenWaitError{K::FoldEnded, 0, 0, as_optional(ft)});
      break;
    }
    if (Clock::now() >= until) {
      c->token_timeouts_.fetch_add(1, std::memory_order_relaxed);
      out = Err(TokenWaitError{K::TimedOut, 0, 0, {}});
      break;
    }
    rt::NotifiedBranch woke{c->applied_notify_, ticket};
    auto timer = rt::on_sleep_until(until);
    auto wait = rt::select<rt::Order::Biased>(std::move(woke), std::move(timer));
    (void)co_await std::move(wait);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  const uint64_t ns = waited < 0 ? 0 : static_cast<uint64_t>(waited);
  uint64_t cur = c->token_wait_ns_.load(std::memory_order_relaxed);
  while (!c->token_wait_ns_.compare_exchange_weak(cur, cur > UINT64_MAX - ns ? UINT64_MAX : cur + ns,
                                                  std::memory_order_relaxed)) {
  }
  co_return out;
}

rt::Task<Result<void, LanvikError>> await_replay(std::shared_ptr<AdapterCore> core) {
  const uint64_t n = core->file()->next_seq();
  if (n == 0) co_return Result<void, LanvikError>{};
  auto w = AdapterCore::wait_for_seq(core, n - 1);
  auto r = co_await std::move(w);
  if (!r) co_return Err(LanvikError::fold_stopped_before(n - 1, r.error().applied));
  co_return Result<void, LanvikError>{};
}

}  // namespace zor::lanvik
