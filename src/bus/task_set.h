// The per-shard delivery tasks of an EventBus, as the bus keeps them:
// internal to the bus's own source files.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "bus/batch_worker.h"
#include "bus/event_bus.h"
#include "rt/join.h"
#include "rt/mpsc.h"

namespace zor::bus {

struct EventBus::TaskSet {
  struct ShardTasks {
    rt::JoinHandle<void> worker;
    rt::JoinHandle<void> drainer;
    std::shared_ptr<std::atomic<uint64_t>> sequence;  // the worker's next dispatch sequence
  };

  // Touched only by construction and shutdown, which take each map whole.
  std::mutex workers_mu;
  std::map<uint16_t, ShardTasks> workers;
  // The bus's own sending end of every shard's chunk channel: it keeps the
  // channel open until shutdown lets it go after the drainers have ended.
  std::shared_mutex senders_mu;
  std::map<uint16_t, rt::mpsc::Sender<Chunk>> senders;
};

}  // namespace zor::bus
