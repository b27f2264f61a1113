// The connections of nshttpd that hold no worker: those between two requests (or still sending a
// head), and those whose server end is closed while the client finishes reading.
//
//   guests (in order) ──> the poll array the server waits on, one entry per guest
//   after the wait:   leave(ready flags, now) ──> {ready: bytes arrived or the client closed,
//                                                  expired: deadline passed}; the rest stay, in order
//                     waitMilliseconds(now)    ──> how long the next wait may last
//   at the stop:      takeAll(NextRequest)     ──> the connections between requests, to be closed
//
// Only the bookkeeping lives here; the server owns the sockets, the poll call and the threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace nshost {

enum class WaitFor {
  NextRequest,  // waiting for a request: its bytes are collected until its head is whole
  ClientClose,  // our end is shut: what arrives is dropped until the client closes
};

template <typename T>
class WaitingRoom {
 public:
  using Clock = std::chrono::steady_clock;

  struct Guest {
    T item;
    WaitFor waitFor;
    Clock::time_point deadline;
  };

  struct Leaving {
    std::vector<Guest> ready;
    std::vector<Guest> expired;
  };

  void enter(T item, WaitFor waitFor, Clock::time_point deadline) {
    guests_.push_back(Guest{std::move(item), waitFor, deadline});
  }

  size_t size() const { return guests_.size(); }
  const std::vector<Guest>& guests() const { return guests_; }

  // `ready[i]` tells whether guests()[i] saw bytes or a close in the last wait (missing flags
  // count as not ready). A ready guest leaves as ready even when its deadline has passed too:
  // what arrived is served or dropped, never left unread.
  Leaving leave(const std::vector<bool>& ready, Clock::time_point now) {
    Leaving out;
    std::vector<Guest> staying;
    staying.reserve(guests_.size());
    for (size_t i = 0; i < guests_.size(); ++i) {
      if (i < ready.size() && ready[i])
        out.ready.push_back(std::move(guests_[i]));
      else if (guests_[i].deadline <= now)
        out.expired.push_back(std::move(guests_[i]));
      else
        staying.push_back(std::move(guests_[i]));
    }
    guests_ = std::move(staying);
    return out;
  }

  // Every guest that waits for `which`, in order; the others stay, in order.
  std::vector<Guest> takeAll(WaitFor which) {
    std::vector<Guest> taken, staying;
    for (Guest& guest : guests_) (guest.waitFor == which ? taken : staying).push_back(std::move(guest));
    guests_ = std::move(staying);
    return taken;
  }

  // Milliseconds until the earliest deadline, rounded up so that the wait never ends just
  // before it (and spins); 0 when one has passed; -1 (wait for ever) with nobody waiting.
  long long waitMilliseconds(Clock::time_point now) const {
    if (guests_.empty()) return -1;
    Clock::time_point earliest = guests_.front().deadline;
    for (const Guest& guest : guests_)
      if (guest.deadline < earliest) earliest = guest.deadline;
    if (earliest <= now) return 0;
    return std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
  }

 private:
  std::vector<Guest> guests_;
};

}  // namespace nshost
