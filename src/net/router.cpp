#include "net/router.h"

#include <utility>
#include <vector>

namespace zor::net {

namespace {

struct DestinationGroup {
  PeerAddr dest;
  std::vector<Bytes> payloads;
};

void add_to_group(std::vector<DestinationGroup>& groups, ScheduledPacket p) {
  for (auto& g : groups) {
    if (g.dest == p.dest) {
      g.payloads.push_back(std::move(p.payload));
      return;
    }
  }
  groups.push_back(DestinationGroup{p.dest, {}});
  groups.back().payloads.push_back(std::move(p.payload));
}

// One datagram on the router's transport, waiting while its buffer is full;
// errors are dropped.
rt::Task<void> send_one(UdpTransport& transport, const Bytes& payload, const SocketAddr& to) {
  (void)co_await transport.send_raw(payload, to);
}

rt::Task<void> run_forwarding(rt::CancellationToken stop, std::shared_ptr<FairScheduler> scheduler,
                              std::shared_ptr<UdpTransport> transport) {
  std::vector<DestinationGroup> groups;
  while (!stop.is_cancelled()) {
    auto p = scheduler->dequeue();
    if (!p) {
      // Every accepted packet signals (a signal given before this wait is
      // stored), and stop() signals too.
      co_await scheduler->wait_for_work();
      continue;
    }
    if (scheduler->pending() == 0) {
      if (const SocketAddr* to = p->dest.udp_addr()) co_await send_one(*transport, p->payload, *to);
      continue;  // relayed destinations are discarded unsent
    }

    if (groups.size() > FORWARD_GROUPS_KEPT) {
      groups.clear();
    } else {
      for (auto& g : groups) g.payloads.clear();  // keeps their storage
    }
    add_to_group(groups, std::move(*p));
    for (size_t n = 1; n < FORWARD_BATCH_MAX; ++n) {
      auto more = scheduler->dequeue();
      if (!more) break;
      add_to_group(groups, std::move(*more));
    }
    for (const auto& g : groups) {
      const SocketAddr* to = g.dest.udp_addr();
      if (!to) continue;
      for (const auto& payload : g.payloads) co_await send_one(*transport, payload, *to);
    }
  }
}

}  // namespace

Router::Router(const RouterConfig& config, boost::asio::any_io_executor ex, std::shared_ptr<UdpTransport> transport)
    : config_(config),
      transport_(std::move(transport)),
      routes_(std::make_shared<RoutingTable>(config.local_node_id)),
      scheduler_(std::make_shared<FairScheduler>(config.quantum, config.queue_capacity)),
      scope_(std::move(ex)) {}

Router::~Router() {
  // The scope's destructor cancels and aborts whatever still runs.
  running_.store(false, std::memory_order_release);
  scheduler_->wake_forwarder();
}

Result<std::shared_ptr<Router>, IoError> Router::create(const boost::asio::any_io_executor& ex,
                                                        const RouterConfig& config) {
  auto transport =
      UdpTransport::bind(ex, config.bind_addr, config.socket_buffer_size, config.socket_buffer_size);
  if (!transport) return Err(std::move(transport).error());
  return std::shared_ptr<Router>(new Router(config, ex, std::move(*transport)));
}

void Router::start_forwarding() {
  std::lock_guard<std::mutex> lk(task_lock_);
  if (scope_.is_closed()) return;  // shut down for good
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  run_stop_ = scope_.token().child_token();
  forwarding_ = scope_.spawn(run_forwarding(run_stop_, scheduler_, send_transport_ ? send_transport_ : transport_));
}

void Router::set_send_transport(std::shared_ptr<UdpTransport> transport) {
  std::lock_guard<std::mutex> lk(task_lock_);
  send_transport_ = std::move(transport);
}

void Router::stop() noexcept {
  {
    std::lock_guard<std::mutex> lk(task_lock_);
    running_.store(false, std::memory_order_release);
    run_stop_.cancel();
  }
  scheduler_->wake_forwarder();
}

rt::Task<rt::ScopeShutdown> Router::shutdown(std::chrono::nanoseconds bound) {
  stop();
  return scope_.shutdown(bound);
}

bool Router::forwarding_finished() const {
  std::lock_guard<std::mutex> lk(task_lock_);
  return !forwarding_.valid() || forwarding_.is_finished();
}

}  // namespace zor::net
