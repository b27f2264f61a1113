// Address lists: which peers may connect to an application's TCP endpoint.
//
//   "10.0.0.12,10.0.0.1"  -> entries split on any of " ,;:\t"; a peer matches an entry when its
//                            dotted-decimal form equals it exactly.
#pragma once

#include <cstdint>

namespace transport {

// The dotted-decimal form of an IPv4 address given as its four bytes in network order.
// out must hold at least 16 characters.
void formatDottedDecimal(const uint8_t address[4], char out[16]);

// True when the list is null or one of its entries equals the peer's dotted-decimal form.
bool AddressInList(const uint8_t peerAddress[4], const char* list);

}  // namespace transport
