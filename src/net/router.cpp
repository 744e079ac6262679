#include "net/router.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <vector>

#include "net/udp_endpoint.h"
#include "rt/join_all.h"
#include "rt/time.h"

namespace zor::net {

namespace asio = boost::asio;
using asio::ip::udp;

struct Router::Socket {
  explicit Socket(const asio::any_io_executor& ex) : socket(ex) {}
  udp::socket socket;
};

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

// One datagram on the router's socket; errors are dropped, cancellation
// unwinds the task.
rt::Task<void> send_one(udp::socket& socket, const Bytes& payload, const SocketAddr& to) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(payload.data(), payload.size()), to_endpoint(to),
                                               asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

rt::Task<void> run_forwarding(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<FairScheduler> scheduler,
                              std::shared_ptr<Router::Socket> socket);

}  // namespace

Router::Router(const RouterConfig& config, asio::any_io_executor ex, std::shared_ptr<Socket> socket,
               const SocketAddr& local)
    : config_(config),
      ex_(std::move(ex)),
      socket_(std::move(socket)),
      local_addr_(local),
      routes_(std::make_shared<RoutingTable>(config.local_node_id)),
      scheduler_(std::make_shared<FairScheduler>(config.quantum, config.queue_capacity)),
      running_(std::make_shared<std::atomic<bool>>(false)) {}

Router::~Router() { stop(); }

Result<std::shared_ptr<Router>, IoError> Router::create(const asio::any_io_executor& ex, const RouterConfig& config) {
  auto io = rt::io_executor(ex);
  auto socket = std::make_shared<Socket>(io);
  boost::system::error_code ec;
  const UdpEndpoint bind_at = to_endpoint(config.bind_addr);
  socket->socket.open(bind_at.protocol(), ec);
  if (!ec) socket->socket.bind(bind_at, ec);
  SocketAddr local;
  if (!ec) local = from_endpoint(socket->socket.local_endpoint(ec));
  if (ec) return Err(IoError::from_errno(ec.value()));
  return std::shared_ptr<Router>(new Router(config, io, std::move(socket), local));
}

void Router::start_forwarding() {
  bool expected = false;
  if (!running_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  forwarding_ = rt::spawn(ex_, run_forwarding(running_, scheduler_, socket_));
}

bool Router::forwarding_finished() const { return !forwarding_.valid() || forwarding_.is_finished(); }

namespace {

rt::Task<void> run_forwarding(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<FairScheduler> scheduler,
                              std::shared_ptr<Router::Socket> socket) {
  std::vector<DestinationGroup> groups;
  while (running->load(std::memory_order_acquire)) {
    auto p = scheduler->dequeue();
    if (!p) {
      (void)co_await rt::timeout(IDLE_POLL_INTERVAL, scheduler->wait_for_work());
      continue;
    }
    if (scheduler->pending() == 0) {
      if (const SocketAddr* to = p->dest.udp_addr()) co_await send_one(socket->socket, p->payload, *to);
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
      for (const auto& payload : g.payloads) co_await send_one(socket->socket, payload, *to);
    }
  }
}

}  // namespace

}  // namespace zor::net
