#include "os_win32/clock.h"

#include <windows.h>

#include <ctime>

namespace os {

uint64_t tickCountMs() noexcept { return ::GetTickCount64(); }

uint32_t secondsSince1970() noexcept { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace os
