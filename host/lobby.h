// Where nshttpd's connections wait while no request of theirs is being read or served, and the
// workers that serve them once bytes arrive.
//
//   accept ──> lobby: one thread, WSAPoll over the listener, a wake-up socket and every waiting
//              connection (WaitingRoom) ── bytes arrive ──> queue ──> N workers: serveArrived()
//                ^                                                      │
//                └── kept: wait for the next request ───────────────────┤
//                └── ended: our side shut, what still arrives dropped ──┘ until the client closes
//
// So idle keep-alive connections cost a poll entry, not a worker: a worker is taken only when
// a request's bytes are there.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <functional>
#include <memory>

namespace nshost {

// One client connection, as the lobby sees it.
class Conversation {
 public:
  virtual ~Conversation() = default;
  virtual SOCKET socket() const = 0;
  // Runs in a worker once bytes (or the client's close) have arrived: serves every request that
  // has begun. True when the connection stays open for the next one.
  virtual bool serveArrived() = 0;
  // Until when the connection may wait for its next request.
  virtual std::chrono::steady_clock::time_point idleDeadline() const = 0;
};

using ConversationFactory = std::function<std::unique_ptr<Conversation>(SOCKET accepted)>;

class Lobby;

// The lobby of `listener` (which listens already), with its wake-up socket; null when that
// socket cannot be made. Never freed: the lobby and its workers last as long as the process.
Lobby* openLobby(SOCKET listener, ConversationFactory makeConversation);

// Starts `workers` worker threads, then accepts and waits on the calling thread, for ever.
[[noreturn]] void runLobby(Lobby* lobby, int workers);

}  // namespace nshost
