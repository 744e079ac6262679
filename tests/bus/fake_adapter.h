// A scriptable, recording adapter for event-bus tests: it counts every call,
// keeps the batches it accepted, and can fail or hang (init, on_batch,
// flush, shutdown) on request. A hang is a sleep far longer than any test;
// the bus's own adapter_timeout cuts it.
#pragma once

#include "support/wait.h"
#include <atomic>
#include <chrono>
#include <thread>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "bus/adapter.h"
#include "rt/time.h"

namespace zor::bus::testing {

class FakeAdapter : public Adapter {
 public:
  // Gate: waits until open_gate() (polling the runtime's timer), then succeeds.
  enum class Mode { Ok, Fail, Hang, Gate };

  struct Script {
    Mode mode = Mode::Ok;
    AdapterError error = AdapterError::fatal("scripted");
  };

  // What the next on_batch calls do; when the queue is empty, `batch_default`.
  void push_batch_script(Script s) {
    std::lock_guard<std::mutex> g(mu_);
    batch_script_.push_back(std::move(s));
  }
  void set_batch_default(Script s) {
    std::lock_guard<std::mutex> g(mu_);
    batch_default_ = std::move(s);
  }
  Script init_script, flush_script, shutdown_script;

  rt::Task<AdapterResult> init() override {
    init_calls.fetch_add(1);
    co_return co_await act(init_script);
  }

  rt::Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override {
    Script s;
    {
      std::lock_guard<std::mutex> g(mu_);
      attempts_.push_back(batch);
      if (!batch_script_.empty()) {
        s = std::move(batch_script_.front());
        batch_script_.pop_front();
      } else {
        s = batch_default_;
      }
    }
    batch_calls.fetch_add(1);
    auto r = co_await act(s);
    if (r) {
      std::lock_guard<std::mutex> g(mu_);
      accepted_.push_back(batch);
      accepted_events.fetch_add(batch->events.size());
    }
    co_return r;
  }

  rt::Task<AdapterResult> flush() override {
    flush_calls.fetch_add(1);
    co_return co_await act(flush_script);
  }

  rt::Task<AdapterResult> shutdown() override {
    shutdown_calls.fetch_add(1);
    co_return co_await act(shutdown_script);
  }

  rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t, std::optional<std::string>,
                                                             uint64_t) override {
    co_return ShardPollResult{};
  }
  std::string_view name() const override { return "fake"; }
  rt::Task<bool> is_healthy() override { co_return true; }

  std::vector<std::shared_ptr<const Batch>> accepted() const {
    std::lock_guard<std::mutex> g(mu_);
    return accepted_;
  }
  std::vector<std::shared_ptr<const Batch>> attempts() const {
    std::lock_guard<std::mutex> g(mu_);
    return attempts_;
  }

  void open_gate() { gate_->store(true); }

  std::atomic<int> init_calls{0}, batch_calls{0}, flush_calls{0}, shutdown_calls{0};
  std::atomic<uint64_t> accepted_events{0};

 private:
  rt::Task<AdapterResult> act(Script s) {
    auto gate = gate_;
    switch (s.mode) {
      case Mode::Ok: co_return AdapterResult{};
      case Mode::Fail: co_return Err(s.error);
      case Mode::Hang: co_await rt::sleep(Duration::from_secs(3600)); co_return AdapterResult{};
      case Mode::Gate:
        while (!gate->load()) co_await rt::sleep(std::chrono::milliseconds(1));
        co_return AdapterResult{};
    }
    co_return AdapterResult{};
  }

  std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mu_;
  std::deque<Script> batch_script_;
  Script batch_default_;
  std::vector<std::shared_ptr<const Batch>> attempts_;
  std::vector<std::shared_ptr<const Batch>> accepted_;
};

using ::zor::testing::wait_until;

}  // namespace zor::bus::testing
