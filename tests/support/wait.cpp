/*
 * Answers whether a condition came true in time; unsigned subtraction survives the tick count's
 * wrap.
 */
#include "tests/support/wait.h"

namespace fcgitest {

bool waitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    if (condition()) return true;
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(50);
  }
}

}  // namespace fcgitest
