// pollUntil(condition, boundMs): asks `condition` at once, then every few milliseconds (the pause
// grows from 10 to 100 ms) until it holds or `boundMs` has passed; whether it held. The wait under
// fcgitest::waitUntil (tests/support/wait_until.h), for programs without GoogleTest. Platform-free.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace fcgitest {

// A bound for waits on what a loaded machine (another test run beside this one, a busy Wine server)
// can make slow: the start of a process, the end of one, a pool refilled.
constexpr int kGenerousWaitMs = 60000;

inline bool pollUntil(const std::function<bool()>& condition, int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (int pauseMs = 10;; pauseMs = pauseMs < 100 ? pauseMs * 2 : 100) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

}  // namespace fcgitest
