#include "rt/runtime.h"

#include <cxxabi.h>

#include "platform/cpu.h"
#include "platform/fatal.h"
#include "rt/detail/caller_executor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zor::rt {
namespace detail {

namespace asio = boost::asio;

namespace {

enum class ThreadKind { None, Worker, Blocking };

thread_local RuntimeImpl* tl_runtime = nullptr;
thread_local ThreadKind tl_kind = ThreadKind::None;
thread_local bool tl_driving = false;

// Idle blocking threads exit after this long without work.
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

// pthread names are limited to 15 bytes.
void name_thread(const std::string& base, const char* suffix) {
  std::string n = base + suffix;
  if (n.size() > 15) n.resize(15);
  pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace

class RuntimeImpl : public std::enable_shared_from_this<RuntimeImpl> {
 public:
  explicit RuntimeImpl(RuntimeOptions opts)
      : options(std::move(opts)), io(), work(asio::make_work_guard(io)) {}

  ~RuntimeImpl() {
    // Threads were joined or detached by shutdown(); detached ones hold a
    // reference, so reaching here means none is left running.
    for (auto& t : workers) {
      if (t.joinable()) t.detach();
    }
  }

  void start() {
    size_t n = options.worker_threads ? options.worker_threads : platform::processor_count();
    workers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      workers.emplace_back([self = shared_from_this()] { self->worker_main(); });
    }
  }

  void worker_main() {
    tl_runtime = this;
    tl_kind = ThreadKind::Worker;
    name_thread(options.name, "-rt");
    try {
      io.run();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended; let it unwind
    } catch (const std::exception& e) {
      platform::fatal("rt", std::string("exception escaped a runtime handler: ") + e.what());
    } catch (...) {
      platform::fatal("rt", "exception escaped a runtime handler");
    }
    tl_runtime = nullptr;
    tl_kind = ThreadKind::None;
  }

  bool submit(std::move_only_function<void()> job) {
    std::unique_lock<std::mutex> lk(pool_mu);
    if (pool_stop) {
      lk.unlock();
      return false;  // `job` is destroyed by the caller's scope
    }
    jobs.push_back(std::move(job));
    if (idle > 0) {
      pool_cv.notify_one();
      return true;
    }
    if (pool_threads < options.max_blocking_threads) {
      ++pool_threads;
      // Threads start detached and are counted; shutdown waits for the count
      // to drop to zero instead of joining.
      std::thread([self = shared_from_this()] { self->blocking_main(); }).detach();
    }
    return true;
  }

  void blocking_main() {
    tl_runtime = this;
    tl_kind = ThreadKind::Blocking;
    name_thread(options.name, "-blk");
    std::unique_lock<std::mutex> lk(pool_mu);
    for (;;) {
      if (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lk.unlock();
        job();
        job = nullptr;
        lk.lock();
        continue;
      }
      if (pool_stop) break;
      ++idle;
      bool woke = pool_cv.wait_for(lk, kBlockingKeepAlive, [&] { return pool_stop || !jobs.empty(); });
      --idle;
      if (!woke) break;
    }
    --pool_threads;
    pool_done_cv.notify_all();
    lk.unlock();
    tl_runtime = nullptr;
    tl_kind = ThreadKind::None;
  }

  void shutdown(bool wait) {
    stopped.store(true);
    work.reset();
    io.stop();

    std::deque<std::move_only_function<void()>> dropped;
    std::vector<std::weak_ptr<TaskCoreBase>> held;
    {
      std::lock_guard<std::mutex> lk(pool_mu);
      pool_stop = true;
      dropped.swap(jobs);
      held.swap(blockers);
      pool_cv.notify_all();
    }
    dropped.clear();  // unrun blocking jobs report Cancelled
    for (auto& w : held) {
      if (auto c = w.lock()) c->finish_cancelled("runtime shut down");
    }

    for (auto& t : workers) {
      if (!t.joinable()) continue;
      if (wait) {
        t.join();
      } else {
        t.detach();
      }
    }
    if (wait) {
      std::unique_lock<std::mutex> lk(pool_mu);
      pool_done_cv.wait(lk, [&] { return pool_threads == 0; });
    }
    abandon_parked();
  }

  // The registry of parked waiters: shards of intrusive lists, so parking on
  // different primitives from different workers rarely meets on one mutex.
  static constexpr size_t kParkedShards = 16;
  struct alignas(64) ParkedShard {
    std::mutex mu;
    Parked* head = nullptr;  // guarded by mu
  };

  void register_parked(Parked* p) {
    p->shard_ = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(p) >> 6) % kParkedShards);
    auto& s = parked[p->shard_];
    std::lock_guard<std::mutex> lk(s.mu);
    p->next_ = s.head;
    if (s.head) s.head->prev_ = p;
    s.head = p;
  }
  void unregister_parked(Parked* p) {
    auto& s = parked[p->shard_];
    std::lock_guard<std::mutex> lk(s.mu);
    if (p->prev_) {
      p->prev_->next_ = p->next_;
    } else {
      s.head = p->next_;
    }
    if (p->next_) p->next_->prev_ = p->prev_;
  }

  // Abandons every waiter still parked by this runtime's tasks. Their frames
  // are then owned by the stopped io_context alone and go with it, and so do
  // the primitives those frames own; without this a task parked on a
  // primitive its own frame holds would keep itself and the runtime alive.
  // A waiter whose reference count already reached zero is being destroyed
  // (it unregisters itself) and is skipped.
  void abandon_parked() {
    for (auto& s : parked) {
      std::vector<std::shared_ptr<Parked>> live;
      {
        std::lock_guard<std::mutex> lk(s.mu);
        for (Parked* p = s.head; p; p = p->next_) {
          if (auto sp = p->weak_from_this().lock()) live.push_back(std::move(sp));
        }
      }
      for (auto& p : live) p->abandon();
    }
  }

  RuntimeOptions options;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::atomic<bool> stopped{false};

  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::condition_variable pool_done_cv;
  std::deque<std::move_only_function<void()>> jobs;  // guarded by pool_mu
  size_t pool_threads = 0;                           // guarded by pool_mu
  size_t idle = 0;                                   // guarded by pool_mu
  bool pool_stop = false;                            // guarded by pool_mu
  std::vector<std::weak_ptr<TaskCoreBase>> blockers; // guarded by pool_mu

  std::array<ParkedShard, kParkedShards> parked;
};

void Parked::enlist() {
  if (tl_runtime == nullptr || runtime_) return;
  runtime_ = tl_runtime->shared_from_this();
  runtime_->register_parked(this);
}

Parked::~Parked() {
  if (runtime_) runtime_->unregister_parked(this);
}

bool submit_blocking(const std::shared_ptr<RuntimeImpl>& rt, std::move_only_function<void()> job) {
  return rt->submit(std::move(job));
}


void check_block_on_allowed() {
  if (tl_kind == ThreadKind::Worker || tl_driving) {
    platform::fatal("rt", "block_on called from inside a runtime");
  }
}

void track_blocker(const std::shared_ptr<RuntimeImpl>& rt, const std::shared_ptr<TaskCoreBase>& core) {
  std::lock_guard<std::mutex> lk(rt->pool_mu);
  if (rt->pool_stop) return;
  std::erase_if(rt->blockers, [](const std::weak_ptr<TaskCoreBase>& w) { return w.expired(); });
  rt->blockers.push_back(core);
}

void drive_on_caller(const std::shared_ptr<RuntimeImpl>& rt, const std::shared_ptr<TaskCoreBase>& core,
                     Task<void> body) {
  if (rt->io.stopped()) {
    core->finish_cancelled("runtime shut down");
    return;
  }
  auto loop = std::make_shared<CallerLoop>(rt->io.get_executor());
  const CallerExecutor ex(loop);
  {
    std::lock_guard<std::mutex> lk(core->mu);
    if (core->state != TaskCoreBase::State::Running) return;  // released by a shutdown already
    core->strand = ex;
    core->finish_listener = [loop] { loop->wake(); };
  }
  // The caller's thread acts as one of the runtime's workers while it runs
  // the task's steps (spawns, parked waiters and Handle::current find the
  // runtime); a blocking-pool thread gets its own runtime and kind back.
  // The steps see a runtime context (as on a worker) inside a block_on (a
  // block_on from a step is refused as from a worker).
  RuntimeImpl* const outer = tl_runtime;
  const ThreadKind outer_kind = tl_kind;
  tl_runtime = rt.get();
  tl_kind = ThreadKind::Worker;
  DrivingScope driving;
  const auto restore = [&] {
    tl_runtime = outer;
    tl_kind = outer_kind;
  };
  try {
    auto sig = core->signal;
    asio::co_spawn(ex, std::move(body), SpawnedHandler{sig->slot(), sig});
    // An abort requested before the task had its strand emitted nothing.
    if (core->abort_requested.load(std::memory_order_acquire)) {
      asio::post(ex, [sig] { sig->emit(asio::cancellation_type::all); });
    }
    loop->run_until([&] { return core->finished.load(std::memory_order_acquire); },
                    [&] { return !rt->io.stopped(); });
  } catch (abi::__forced_unwind&) {
    restore();
    throw;
  } catch (const std::exception& e) {
    platform::fatal("rt", std::string("exception escaped a runtime handler: ") + e.what());
  } catch (...) {
    platform::fatal("rt", "exception escaped a runtime handler");
  }
  restore();
}

DrivingScope::DrivingScope() { tl_driving = true; }
DrivingScope::~DrivingScope() { tl_driving = false; }

asio::any_io_executor current_spawn_executor() {
  if (tl_runtime == nullptr) platform::fatal("rt", "spawn called outside a runtime");
  return tl_runtime->io.get_executor();
}

}  // namespace detail

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
  auto impl = std::make_shared<detail::RuntimeImpl>(std::move(options));
  impl->start();
  return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
  // Never join our own thread: dropping the runtime from one of its tasks
  // or blocking jobs detaches instead.
  impl_->shutdown(detail::tl_runtime != impl_.get());
}

Handle Runtime::handle() const { return Handle(impl_->io.get_executor(), impl_); }

boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::shutdown_background() { impl_->shutdown(false); }

std::optional<Handle> Handle::current() {
  if (detail::tl_runtime == nullptr) return std::nullopt;
  return Handle(detail::tl_runtime->io.get_executor(), detail::tl_runtime->weak_from_this());
}

bool in_runtime_context() { return detail::tl_runtime != nullptr; }

std::shared_ptr<void> runtime_keepalive() {
  if (detail::tl_runtime == nullptr) return nullptr;
  return detail::tl_runtime->shared_from_this();
}
bool driving_runtime() { return detail::tl_driving; }

}  // namespace zor::rt
