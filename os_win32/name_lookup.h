// Host names to addresses, and what a failed connect's error says, without the platform's headers.
//
//   char found[8][16];  uint32_t error;
//   size_t n = os::lookUpAddresses("web1.example", found, 8, error);   "10.0.0.7", "10.0.0.8"
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

inline constexpr size_t kDottedRoom = 16;

// The IPv4 addresses `host` (a name, or an address in dotted-decimal form) has, in the order the
// system gives them, each once, at most `room` of them, in dotted-decimal form. 0 when the name is
// not known; `error` then has the system's error.
size_t lookUpAddresses(const char* host, char (*out)[kDottedRoom], size_t room, uint32_t& error);

// Whether a failed connect's error says that no answer came in time (WSAETIMEDOUT), as
// connectWithin fails at its limit; other errors are refusals (nothing listens, no route).
bool isConnectTimeoutError(uint32_t error);

}  // namespace os
