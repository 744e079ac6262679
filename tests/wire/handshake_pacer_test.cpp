#include <gtest/gtest.h>


#include "wire/handshake_pacer.h"

namespace zor::wire {
namespace handshake_pacer_test {

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kT0 = 1000 * kSec;

SocketAddr source(uint32_t n, uint16_t port = 4000) {
  return SocketAddr::v4({10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, port);
}

int admitted(HandshakePacer& p, const SocketAddr& e, int tries, uint64_t now) {
  int ok = 0;
  for (int i = 0; i < tries; ++i) ok += p.admit(e, now) ? 1 : 0;
  return ok;
}

TEST(HandshakePacer, OneSourceGetsItsAllowanceThenTheSharedExcess) {
  HandshakePacer p({}, kT0);  // 1 s, 4096 sources, 5 per source, 32 excess, 256 total
  EXPECT_EQ(admitted(p, source(1), 5, kT0), 5);
  EXPECT_EQ(admitted(p, source(1), 100, kT0), 32) << "beyond 5, only the excess budget";
  EXPECT_EQ(admitted(p, source(2), 10, kT0), 5) << "the excess is shared and spent";
  EXPECT_EQ(admitted(p, source(1, 4001), 1, kT0), 1) << "another port is another source";
}

TEST(HandshakePacer, TotalBudgetAcrossManySources) {
  HandshakePacer p({}, kT0);
  int ok = 0;
  for (uint32_t i = 0; i < 300; ++i) ok += p.admit(source(i), kT0) ? 1 : 0;
  EXPECT_EQ(ok, 256);
  EXPECT_FALSE(p.admit(source(1000), kT0 + kSec / 2));
}

TEST(HandshakePacer, WindowsRestartAfterOneWindowLength) {
  HandshakePacer p({}, kT0);
  EXPECT_EQ(admitted(p, source(1), 50, kT0), 37);
  EXPECT_EQ(admitted(p, source(1), 1, kT0 + kSec), 0) << "exactly one window later is still the same window";
  EXPECT_EQ(admitted(p, source(1), 50, kT0 + kSec + 1), 37);
}

TEST(HandshakePacer, SourceTableStaysBounded) {
  HandshakePacerConfig cfg;
  cfg.max_sources = 8;
  cfg.total = 1'000'000;
  HandshakePacer p(cfg, kT0);
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_TRUE(p.admit(source(i), kT0 + i));
    EXPECT_LE(p.tracked_sources(), 8u);
  }
  // Stale sources (window started two lengths ago) are swept once a window
  // has passed since the last sweep.
  HandshakePacer q({}, kT0);
  for (uint32_t i = 0; i < 10; ++i) q.admit(source(i), kT0);
  EXPECT_EQ(q.tracked_sources(), 10u);
  q.admit(source(99), kT0 + 2 * kSec);
  EXPECT_EQ(q.tracked_sources(), 1u);
}

}  // namespace handshake_pacer_test
}  // namespace zor::wire
