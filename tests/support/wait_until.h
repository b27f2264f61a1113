// Bounded waits on a condition: what a test waits for is a condition it can ask, never a fixed
// pause taken as proof that something happened (or did not).
//
//   ASSERT_TRUE(fcgitest::waitUntil([&] { return pids.size() == 2; }, fcgitest::kGenerousWaitMs,
//                                   "both processes of the pool to report"));
//
// The condition is asked at once, then every few milliseconds (the pause grows from 10 to 100 ms)
// until it holds or the bound has passed; a wait that gives up says what it waited for and for how
// long. pollUntil is the same wait for helper programs without GoogleTest. Platform-free.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/poll_until.h"

namespace fcgitest {

inline ::testing::AssertionResult waitUntil(const std::function<bool()>& condition, int boundMs,
                                            const std::string& what) {
  if (pollUntil(condition, boundMs)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gave up after " << boundMs << " ms waiting for " << what;
}

}  // namespace fcgitest
