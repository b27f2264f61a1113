/*
 * Runs transport::AddressInList over a table of address lists and peers and compares each answer
 * with the expected one. A null list accepts the peer, while an empty list or one of separators
 * alone rejects it.
 */
#include <gtest/gtest.h>

#include "os_win32/address_list.h"

namespace {

// The octets in the order they are written: {10, 0, 0, 2} is 10.0.0.2.
struct Peer { uint8_t b[4]; };

TEST(AddressInList, Cases) {
  // Each row stores its own source line, since all rows share one expectation below.
  struct Case { int line; const char* list; Peer peer; bool accepted; } cases[] = {
      {__LINE__, nullptr, {{10, 0, 0, 2}}, true},
      {__LINE__, "10.0.0.12,10.0.0.1", {{10, 0, 0, 1}}, true},
      {__LINE__, "10.0.0.12,10.0.0.1", {{10, 0, 0, 12}}, true},
      {__LINE__, "10.0.0.12,10.0.0.1", {{10, 0, 0, 2}}, false},
      {__LINE__, "10.0.0.1,10.0.0.5,10.0.0.9", {{10, 0, 0, 1}}, true},   // start
      {__LINE__, "10.0.0.1,10.0.0.5,10.0.0.9", {{10, 0, 0, 5}}, true},   // middle
      {__LINE__, "10.0.0.1,10.0.0.5,10.0.0.9", {{10, 0, 0, 9}}, true},   // end
      {__LINE__, "10.0.0.1:10.0.0.5", {{10, 0, 0, 5}}, true},
      {__LINE__, "10.0.0.1;10.0.0.5", {{10, 0, 0, 5}}, true},
      {__LINE__, "10.0.0.1 10.0.0.5", {{10, 0, 0, 5}}, true},
      {__LINE__, "10.0.0.1\t10.0.0.5", {{10, 0, 0, 5}}, true},
      {__LINE__, ",,;; 127.0.0.1 ,,", {{127, 0, 0, 1}}, true},
      {__LINE__, "", {{127, 0, 0, 1}}, false},
      {__LINE__, ",,,", {{127, 0, 0, 1}}, false},
      {__LINE__, "127.0.0.10", {{127, 0, 0, 1}}, false},                // no prefix match
      {__LINE__, "27.0.0.1", {{127, 0, 0, 1}}, false},                  // no suffix match
      {__LINE__, "010.0.0.1", {{10, 0, 0, 1}}, false},                  // no leading zeros
      {__LINE__, "255.255.255.255", {{255, 255, 255, 255}}, true},
  };
  // EXPECT rather than ASSERT, so a failing row does not hide the results of those after it.
  for (const auto& c : cases) EXPECT_EQ(transport::AddressInList(c.peer.b, c.list), c.accepted) << "line " << c.line;
}

}  // namespace
