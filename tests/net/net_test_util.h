// Shared helpers for the net tests: a runtime per test, loopback
// addresses, and condition waits whose generous deadlines only bound a hang.
#pragma once

#include "support/wait.h"
#include <gtest/gtest.h>


#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/socket_addr.h"
#include "net/udp_transport.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zor::net::testing {

inline constexpr auto kDeadline = std::chrono::seconds(30);

inline SocketAddr loopback(uint16_t port = 0) { return SocketAddr::v4({127, 0, 0, 1}, port); }
// `ip` in its usual text form, IPv4 or IPv6.
inline SocketAddr addr(const std::string& ip, uint16_t port) {
  const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
  return SocketAddr::parse(host + ":" + std::to_string(port)).value();
}

using ::zor::testing::wait_until;

class NetTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});

  // A timed operation runs as its task.
  template <class T>
  auto run(rt::Timeout<T> t) {
    return run(std::move(t).task());
  }
  template <class T>
  T run(rt::Task<T> t) {
    return rt->block_on(std::move(t));
  }

  std::shared_ptr<UdpTransport> bind_loopback(uint32_t bufs = 1 << 20) {
    auto t = UdpTransport::bind(rt->executor(), loopback(), bufs, bufs);
    EXPECT_TRUE(t) << t.error().display();
    return t ? *t : nullptr;
  }

  // The next datagram on `t`, or a failure after the deadline.
  Datagram receive(const std::shared_ptr<UdpTransport>& t) {
    auto r = run(rt::timeout(kDeadline, t->recv_from()));
    EXPECT_TRUE(r) << "no datagram arrived";
    if (!r) return {};
    EXPECT_TRUE(*r) << r->error().display();
    if (!*r) return {};
    return std::move(**r);
  }
};

}  // namespace zor::net::testing
