// The bookkeeping of one pool's dispatcher, free of the platform: the endpoints that can take a
// connection (lanes), the kept connections that wait idle for the next request, and the requests
// that wait for either, in arrival order.
//
//   lanes:    [process 1: 1 of 1 open] [process 2: 0 of 1] [TCP :9000: 3 of 4] ...
//   idle:     c7 (lane 1) -> c3 (lane 3) -> ...            most recently released first
//   waiters:  w1 -> w2 -> w3                               arrival order
//
//   take()      an idle connection, else room on a lane (the caller opens the connection), else nothing
//   release()   kept: to the first waiter, else idle;  closed: its room to the first waiter
//   addLane()   a new process's room goes to the waiters at once
//
// Whatever frees up while requests wait goes to the first of them in the same call, so a request
// that arrives later never passes one that waits. The caller holds one lock around every call, and
// wakes the waiters a call hands back (chained by nextWoken) once it has let the lock go. The book
// owns nothing: lanes, connections and waiters belong to the caller, and every one it hands back
// is the caller's to act on (a chain of connections to close, say).
#pragma once

#include <cstdint>

namespace dispatch {

// A lane's capacity when its endpoint has not said how many connections it serves at once.
inline constexpr uint32_t kNoCap = 0xFFFFFFFFu;

struct Lane;

// One open connection to a lane's endpoint.
struct Connection {
  int fd = -1;
  Lane* lane = nullptr;
  uint32_t generation = 0;  // the lane's when the connection was opened
  uint32_t requests = 0;    // requests it has carried: more than 0 makes it a reused one
  uint16_t lastRequestId = 0;  // the request id of the last request it was given (0: none yet)
  bool answered = false;    // its application has sent something on it
  bool idle = false;
  Connection* next = nullptr;  // the idle list, or a chain handed back to be closed
  Connection* nextOpen = nullptr;  // every open connection of the book, idle or in use
  Connection* previousOpen = nullptr;
};

// The request id of the next request on the connection: another than its last request's, so that
// a late record of that one is not taken for the new answer; 1 to 65535, never 0 (FastCGI keeps it
// for management records), wrapping from 65535 to 1.
uint16_t takeRequestId(Connection& connection);

// One endpoint: a pool process's own pipe (capacity 1), or an endpoint shared by connections (a TCP
// pool's port, an endpoint the module does not start processes for).
struct Lane {
  void* owner = nullptr;       // the caller's record of the endpoint
  uint32_t capacity = 1;       // connections its endpoint serves at once
  uint32_t open = 0;           // connections open on it, or being opened
  uint32_t generation = 0;     // connections of an older generation are closed when released
  uint32_t unanswered = 0;     // connections opened on it that have not been answered yet
  bool retiring = false;       // it takes no new request; its connections close as they come back
  bool linked = false;
  Lane* next = nullptr;
  Lane* previous = nullptr;

  bool hasRoom() const { return !retiring && open < capacity; }
};

// What a request may use: a kept connection, or room on a lane for one it opens itself (already
// counted in the lane's `open`).
struct Grant {
  Lane* lane = nullptr;
  Connection* connection = nullptr;
  explicit operator bool() const { return lane != nullptr; }
};

struct Waiter {
  void* wake = nullptr;   // the caller's means of waking it
  Grant grant;            // set when something was handed to it
  bool queued = false;
  Waiter* next = nullptr;
  Waiter* nextWoken = nullptr;
};

class Book {
 public:
  Book() = default;
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // Links a lane (last); its room goes to the waiters. Returns the waiters handed something.
  Waiter* addLane(Lane& lane);
  // The lane takes no new request: its idle connections are taken out and handed back (chained
  // by `next`, no longer counted as open) for the caller to close; those in use close when released.
  Connection* retire(Lane& lane);
  // The lane stays, but its connections are not to be used again (its process changed): idle ones
  // are handed back to close, those in use close when released.
  Connection* renew(Lane& lane);
  // Every idle connection of every lane, taken out and handed back to close.
  Connection* takeAllIdle();
  // Every open connection, idle or in use, taken out and handed back to close: at process end,
  // when the threads that used them are gone.
  Connection* takeEveryConnection();
  // Unlinks a lane with no connection open; false (nothing changed) while it has one.
  bool removeLane(Lane& lane);
  // What the endpoint says it serves at once; room that appears goes to the waiters.
  Waiter* setCapacity(Lane& lane, uint32_t capacity);

  // An idle connection (the most recently released), else room on the first lane that has some,
  // else nothing.
  Grant take();
  // A connection was opened on room granted without one.
  void opened(Connection& connection, Lane& lane);
  // Its application has begun to answer on it. A shared endpoint with a connection still
  // unanswered keeps none: the application may be held by a kept connection while the new one
  // waits in its listening queue, and closing the released one lets it take the waiting one.
  void answered(Connection& connection);
  // Opening a connection on granted room failed. `demote`: the lane goes last, so that the others
  // are tried first next time. Returns a waiter handed the room back, if any.
  Waiter* openFailed(Lane& lane, bool demote);

  struct Released {
    bool close = false;        // the caller closes the connection (it no longer counts)
    Waiter* woken = nullptr;   // handed the connection, or its room
  };
  // A connection comes back from its request. `reusable`: it may carry another one (the request
  // ended cleanly and the application keeps it open).
  Released release(Connection& connection, bool reusable);

  void enqueue(Waiter& waiter);
  // Takes a waiter out of the queue; false when it is no longer there (it was handed something).
  bool withdraw(Waiter& waiter);

  uint32_t idleCount() const { return idleCount_; }
  uint32_t busyCount() const { return openCount_ - idleCount_; }
  uint32_t waitingCount() const { return waitingCount_; }
  // Whether any lane could ever take a request (one that is not retiring).
  bool hasUsableLane() const;

 private:
  Waiter* popWaiter();
  void pushIdle(Connection& connection);
  Connection* popIdle();
  // The lane's idle connections, taken out and chained for closing.
  Connection* takeIdleOf(Lane& lane);
  void linkOpen(Connection& connection);
  void unlinkOpen(Connection& connection);
  void unlinkLane(Lane& lane);
  void linkLaneLast(Lane& lane);
  // Hands the lane's room to waiters while it has some; the chain of those handed it.
  Waiter* grantRoom(Lane& lane, Waiter* woken = nullptr);

  Lane* firstLane_ = nullptr;
  Lane* lastLane_ = nullptr;
  Connection* idle_ = nullptr;
  Connection* open_ = nullptr;
  Waiter* firstWaiter_ = nullptr;
  Waiter* lastWaiter_ = nullptr;
  uint32_t idleCount_ = 0;
  uint32_t openCount_ = 0;
  uint32_t waitingCount_ = 0;
};

}  // namespace dispatch
