// The one way a test waits for something to become true: polled, with a generous bound, never
// a fixed sleep standing in for the event.
#pragma once

#include <windows.h>

#include <functional>

namespace fcgitest {

// Polls `condition` every 50 ms until it holds or `timeoutMs` have passed; whether it held.
bool waitUntil(const std::function<bool()>& condition, DWORD timeoutMs);

}  // namespace fcgitest
