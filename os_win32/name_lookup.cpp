#include "os_win32/name_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "os_win32/address_list.h"

namespace os {
namespace {

bool alreadyFound(char (*out)[kDottedRoom], size_t count, const char* text) {
  for (size_t i = 0; i < count; ++i)
    if (std::strcmp(out[i], text) == 0) return true;
  return false;
}

// The system's sockets for the look-up's own duration: the configuration check looks names up
// before any transport runs.
class SocketsInUse {
 public:
  SocketsInUse() noexcept {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketsInUse() {
    if (started_) WSACleanup();
  }
  SocketsInUse(const SocketsInUse&) = delete;
  SocketsInUse& operator=(const SocketsInUse&) = delete;

 private:
  bool started_ = false;
};

}  // namespace

size_t lookUpAddresses(const char* host, char (*out)[kDottedRoom], size_t room, uint32_t& error) {
  SocketsInUse sockets;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host, nullptr, &hints, &found);
  if (result != 0) {
    error = static_cast<uint32_t>(result);
    return 0;
  }
  size_t count = 0;
  for (const addrinfo* entry = found; entry && count < room; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char text[kDottedRoom];
    transport::formatDottedDecimal(reinterpret_cast<const uint8_t*>(&address->sin_addr), text);
    if (alreadyFound(out, count, text)) continue;
    std::memcpy(out[count++], text, sizeof text);
  }
  freeaddrinfo(found);
  if (count == 0) error = WSAHOST_NOT_FOUND;
  return count;
}

bool isConnectTimeoutError(uint32_t error) { return error == WSAETIMEDOUT; }

}  // namespace os
