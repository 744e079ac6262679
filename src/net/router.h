// Router: the mesh node's forwarding component. It bundles a RoutingTable,
// a FairScheduler and a UdpTransport of its own with one forwarding task
// that drains the scheduler and sends each packet: alone when it was the
// only one pending, otherwise in batches of up to FORWARD_BATCH_MAX grouped
// by destination (groups in creation order, each in queue order). Packets
// for relayed destinations are discarded unsent; send errors are dropped.
//
// Lifecycle: created with `running` false; start_forwarding() spawns the
// task once (compare-and-set) in the router's task scope, with a stop token
// of its own (a child of the scope's). While the scheduler is empty the task
// sleeps on its work signal (every accepted packet wakes it). stop() clears
// `running`, cancels that run's token and wakes the task, so it ends at the
// top of its next turn: at once when idle, or after the batch in progress; a
// later start gets a new token, so a task from before a stop never carries
// on beside the next one. shutdown(bound) stops for good and waits up to
// `bound` for the task, aborting it past that. Dropping the router cancels
// the scope and aborts a task still running (it never blocks). The task
// holds only its token, the scheduler and the transport, never the router.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/duration.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "net/fair_scheduler.h"
#include "net/routing_table.h"
#include "net/udp_transport.h"
#include "rt/join.h"
#include "rt/scope.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::net {

inline constexpr size_t FORWARD_BATCH_MAX = 64;
inline constexpr size_t FORWARD_GROUPS_KEPT = 64;
// Kernel buffer size asked for each way on the router's socket (the mesh
// node's default for its own socket).
inline constexpr uint32_t ROUTER_SOCKET_BUFFER_SIZE = 262144;

struct RouterConfig {
  SocketAddr bind_addr;  // the mesh node passes 127.0.0.1:0
  uint64_t local_node_id = 0;
  size_t queue_capacity = ROUTER_QUEUE_CAPACITY;
  uint64_t quantum = ROUTER_QUANTUM;
  uint32_t socket_buffer_size = ROUTER_SOCKET_BUFFER_SIZE;
};

class Router {
 public:
  // Binds the router's transport on `ex`'s I/O context and builds an empty
  // table (routes never expire) and scheduler. The error is the bind's.
  static Result<std::shared_ptr<Router>, IoError> create(const boost::asio::any_io_executor& ex,
                                                         const RouterConfig& config);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Spawns the forwarding task unless one is meant to be running already.
  void start_forwarding();
  void stop() noexcept;
  // Stops forwarding for good (a later start spawns nothing) and waits up to
  // `bound` for the task to end, aborting it past that.
  rt::Task<rt::ScopeShutdown> shutdown(std::chrono::nanoseconds bound);
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }
  // The last forwarding task has ended (true when none was started).
  bool forwarding_finished() const;

  const std::shared_ptr<RoutingTable>& routes() const noexcept { return routes_; }
  const std::shared_ptr<FairScheduler>& scheduler() const noexcept { return scheduler_; }
  const std::shared_ptr<UdpTransport>& transport() const noexcept { return transport_; }
  // The transport the forwarding task sends scheduled packets on: the
  // router's own until set (the mesh node sets its one UDP socket, so a
  // peer sees scheduled packets come from the node's own address). Takes
  // effect at the next start_forwarding().
  void set_send_transport(std::shared_ptr<UdpTransport> transport);
  const SocketAddr& local_addr() const noexcept { return transport_->local_addr(); }
  const RouterConfig& config() const noexcept { return config_; }

 private:
  Router(const RouterConfig& config, boost::asio::any_io_executor ex, std::shared_ptr<UdpTransport> transport);

  RouterConfig config_;
  std::shared_ptr<UdpTransport> transport_;
  std::shared_ptr<RoutingTable> routes_;
  std::shared_ptr<FairScheduler> scheduler_;
  rt::TaskScope scope_;
  std::atomic<bool> running_{false};
  mutable std::mutex task_lock_;     // guards run_stop_ and forwarding_
  rt::CancellationToken run_stop_;   // of the task started last
  rt::JoinHandle<void> forwarding_;  // the task started last
  std::shared_ptr<UdpTransport> send_transport_;  // guarded by task_lock_; null: transport_
};

}  // namespace zor::net
