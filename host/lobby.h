// Where nshttpd's connections wait while no whole request head of theirs is there, and the
// workers that serve them once one is.
//
//   accept ──> lobby: one thread, WSAPoll over the listener, a wake-up socket and every waiting
//              connection (WaitingRoom); bytes arrive: collectArrived() ── whole head ──> queue
//                ^       (deadline passed: expire(), 408 to a head begun)       ──> N workers:
//                │                                                              serveArrived()
//                └── kept: wait for the next request ───────────────────────────────────┤
//                └── ended: our side shut, what still arrives dropped ──────────────────┘
//                    until the client closes
//
// So idle keep-alive connections, and clients that send their head slowly, cost a poll entry and
// a bounded buffer, not a worker: a worker is taken only when a request's whole head is there.
//
// The stop (beginStop, from another thread): the listener closes, so a connection attempt is
// refused from then on; the heads already there go to the workers, every other connection waiting
// for a request is closed, and a served one ends after its response. The stopper then waits for
// the connections to end (waitForConnectionsToEnd).
#pragma once

#include <winsock2.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace nshost {

enum class Arrival {
  Waiting,    // no whole head yet: the connection waits on, until its deadline
  HeadReady,  // a whole head (or more bytes than one may hold): for a worker
  Closed,     // the client closed, or the connection failed
};

// One client connection, as the lobby sees it.
class Conversation {
 public:
  virtual ~Conversation() = default;
  virtual SOCKET socket() const = 0;
  // Runs in the lobby once the socket is readable while the connection waits for a request:
  // one receive, which does not wait, since the bytes (or the close) are there.
  virtual Arrival collectArrived() = 0;
  // Runs in a worker once collectArrived() said HeadReady: serves that request and those after
  // it whose heads are whole already, never waiting for a head. True when the connection stays
  // open for the next one.
  virtual bool serveArrived() = 0;
  // Until when the connection may wait in the lobby: for the first bytes of its next request, or
  // for the rest of a head begun.
  virtual std::chrono::steady_clock::time_point waitDeadline() const = 0;
  // Runs in the lobby once that deadline passed, before the connection is shut: a head begun is
  // answered with 408, by a send that does not wait.
  virtual void expire() = 0;
};

using ConversationFactory = std::function<std::unique_ptr<Conversation>(SOCKET accepted)>;

class Lobby;

// The lobby of `listener` (which listens already, and is the lobby's from then on: closed at the
// stop, or at once when the result is null), with its wake-up socket; null when that socket
// cannot be made. Never freed: the lobby and its workers
// last as long as the process.
Lobby* openLobby(SOCKET listener, ConversationFactory makeConversation);

// Starts `workers` worker threads, then accepts and waits on the calling thread, for ever.
[[noreturn]] void runLobby(Lobby* lobby, int workers);

// Begins the stop, from a thread other than the lobby's, and returns once the listener is closed
// (or `deadline` passed): the count of requests then queued for the workers or being served.
size_t beginStop(Lobby* lobby, std::chrono::steady_clock::time_point deadline);

// After beginStop: waits until every connection has ended (its response sent and the client gone,
// or its linger over), up to `deadline`; the count still open.
size_t waitForConnectionsToEnd(Lobby* lobby, std::chrono::steady_clock::time_point deadline);

}  // namespace nshost
