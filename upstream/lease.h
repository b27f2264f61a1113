// A request's use of a connection to one of its application's servers, from Group::obtain to
// Group::giveBack. Plain data, so the dispatcher's lease can carry it without the group's header.
#pragma once

#include <cstdint>

namespace upstream {

// A connection lent to one request, from obtain to giveBack.
struct Lease {
  int server = -1;
  int fd = -1;
  uint16_t requestId = 1;
  bool reused = false;       // a kept connection that carried a request before
  bool probe = false;        // the one request that probes its server back from down
  bool answered = false;     // its server has sent the first bytes of an answer
  bool waiting = false;      // a fresh connection counted among its server's FreshWaits, in `waitSlot`
  int waitSlot = -1;
  uint64_t startedMs = 0;
  uint32_t tried = 0;        // the servers the request could not reach (bit i: server i); kept across obtains
};

}  // namespace upstream
