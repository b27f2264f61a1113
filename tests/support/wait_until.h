// A bounded wait for a condition: true as soon as `condition()` holds, false when `timeoutMs` passed
// first. Never a proof by sleeping: the condition is what the test asserts on.
#pragma once

#include <windows.h>

namespace fcgitest {

template <typename Condition>
bool waitUntil(Condition condition, DWORD timeoutMs = 20000, DWORD stepMs = 20) {
  const ULONGLONG end = ::GetTickCount64() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (::GetTickCount64() >= end) return false;
    ::Sleep(stepMs);
  }
}

}  // namespace fcgitest
