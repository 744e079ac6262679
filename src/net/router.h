// Router: the mesh node's forwarding component. It bundles a RoutingTable,
// a FairScheduler and a UDP socket of its own with one forwarding task that
// drains the scheduler and sends each packet: alone when it was the only one
// pending, otherwise in batches of up to FORWARD_BATCH_MAX grouped by
// destination (groups in creation order, each in queue order). Packets for
// relayed destinations are discarded unsent; send errors are dropped.
//
// Lifecycle: created with `running` false; start_forwarding() spawns the
// task once (compare-and-set); stop() clears `running` and the task ends at
// the top of its next turn (after at most the 1 ms idle wait, or after the
// batch in progress). The task holds only `running`, the scheduler and the
// socket, never the router.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "base/error.h"
#include "net/fair_scheduler.h"
#include "net/routing_table.h"
#include "base/socket_addr.h"
#include "rt/join.h"
#include "rt/task.h"

namespace zor::net {

inline constexpr size_t FORWARD_BATCH_MAX = 64;
inline constexpr size_t FORWARD_GROUPS_KEPT = 64;
inline constexpr Duration IDLE_POLL_INTERVAL = Duration::from_millis(1);

struct RouterConfig {
  SocketAddr bind_addr;  // the mesh node passes 127.0.0.1:0
  uint64_t local_node_id = 0;
  size_t queue_capacity = ROUTER_QUEUE_CAPACITY;
  uint64_t quantum = ROUTER_QUANTUM;
};

class Router {
 public:
  // Binds the router's socket on `ex`'s I/O context and builds an empty
  // table (routes never expire) and scheduler. The error is the bind's.
  static Result<std::shared_ptr<Router>, IoError> create(const boost::asio::any_io_executor& ex,
                                                         const RouterConfig& config);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Spawns the forwarding task unless one is meant to be running already.
  void start_forwarding();
  void stop() noexcept { running_->store(false, std::memory_order_release); }
  bool running() const noexcept { return running_->load(std::memory_order_acquire); }
  // The last forwarding task has ended (true when none was started).
  bool forwarding_finished() const;

  const std::shared_ptr<RoutingTable>& routes() const noexcept { return routes_; }
  const std::shared_ptr<FairScheduler>& scheduler() const noexcept { return scheduler_; }
  const SocketAddr& local_addr() const noexcept { return local_addr_; }
  const RouterConfig& config() const noexcept { return config_; }

  // The router's own socket (opaque here; shared with the forwarding task).
  struct Socket;

 private:
  Router(const RouterConfig& config, boost::asio::any_io_executor ex, std::shared_ptr<Socket> socket,
         const SocketAddr& local);

  RouterConfig config_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Socket> socket_;
  SocketAddr local_addr_;
  std::shared_ptr<RoutingTable> routes_;
  std::shared_ptr<FairScheduler> scheduler_;
  std::shared_ptr<std::atomic<bool>> running_;
  rt::JoinHandle<void> forwarding_;
};

}  // namespace zor::net
