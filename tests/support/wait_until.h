// Bounded waits on a condition: what a test waits for is a condition it can ask, never a fixed
// pause taken as proof that something happened (or did not).
//
//   ASSERT_TRUE(fcgitest::waitUntil([&] { return pids.size() == 2; }, fcgitest::kGenerousWaitMs,
//                                   "both processes of the pool to report"));
//   EXPECT_TRUE(fcgitest::waitUntil([&] { return server.stderrText().find("failed") != npos; }));
//
// The condition is asked at once, then every few milliseconds until it holds or the bound has
// passed. The form with a description gives up with a failure that says what it waited for and for
// how long; the short form answers whether the condition held. pollUntil (poll_until.h) is the
// same wait for helper programs without GoogleTest. Platform-free.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/poll_until.h"

namespace fcgitest {

inline ::testing::AssertionResult waitUntil(const std::function<bool()>& condition, int boundMs,
                                            const std::string& what) {
  if (pollUntil(condition, boundMs)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gave up after " << boundMs << " ms waiting for " << what;
}

// Whether `condition` held within `timeoutMs`, asked every `stepMs`.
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
