/*
 * Matches a peer against a list as text: the address is formatted once, then compared with the
 * entries in turn.
 */
#include "os_win32/address_list.h"

#include <cstdio>
#include <cstring>

namespace transport {
namespace {

constexpr const char* kSeparators = " ,;:\t";

// strchr also finds the terminating zero, hence the second test.
bool isSeparator(char c) { return std::strchr(kSeparators, c) != nullptr && c != '\0'; }

}  // namespace

void formatDottedDecimal(const uint8_t address[4], char out[16]) {
  std::snprintf(out, 16, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
}

bool AddressInList(const uint8_t peerAddress[4], const char* list) {
  if (list == nullptr) return true;
  char peer[16];
  formatDottedDecimal(peerAddress, peer);
  const size_t peerLength = std::strlen(peer);
  const char* p = list;
  while (*p != '\0') {
    while (*p != '\0' && isSeparator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !isSeparator(*p)) ++p;
    size_t length = static_cast<size_t>(p - start);
    if (length == peerLength && length > 0 && std::memcmp(start, peer, length) == 0) return true;
  }
  // A non-null list without entries matches nobody.
  return false;
}

}  // namespace transport
