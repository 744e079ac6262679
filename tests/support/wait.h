// Waiting on a condition in tests: poll it until it holds or the limit
// passes. The limit only bounds a hang; nothing here depends on how fast the
// machine is.
#pragma once

#include <chrono>
#include <thread>

namespace zor::testing {

inline constexpr std::chrono::steady_clock::duration kWaitLimit = std::chrono::seconds(30);

// Returns the condition's final value.
template <class F>
bool wait_until(F&& cond, std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zor::testing
