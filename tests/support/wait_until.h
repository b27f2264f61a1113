// The one bounded wait of the tests: polls a condition until it holds or the bound passes.
//
//   EXPECT_TRUE(fcgitest::waitUntil([&] { return server.stderrText().find("failed") != npos; }));
//
// The bound is generous (the machine may be busy); a condition that never holds fails the test
// after it, never hangs it.
#pragma once

#include <chrono>
#include <thread>

namespace fcgitest {

template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 20000, int stepMs = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return true;
}

}  // namespace fcgitest
