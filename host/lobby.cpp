#include "host/lobby.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/waiting_room.h"
#include "os_win32/unique_handles.h"

namespace nshost {
namespace {

using Clock = std::chrono::steady_clock;
using Owned = std::unique_ptr<Conversation>;

// Connections held at once (waiting, queued or served); one accepted beyond it is closed at once.
constexpr size_t kMaxConnections = 4096;
// How long an ended connection keeps reading after our FIN, so that closing with unread input
// (which resets the connection) cannot destroy a response the client has not read yet.
constexpr int kLingerSeconds = 2;

// Connections whose bytes have arrived, in order, for the workers.
class WorkQueue {
 public:
  void push(Owned conversation) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(conversation));
    ready_.notify_one();
  }
  Owned pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !waiting_.empty(); });
    Owned next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Owned> waiting_;
};

// A datagram socket connected to itself: ringing it ends the lobby's wait, from any thread.
class WakeSocket {
 public:
  bool open() {
    socket_.reset(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket_) return false;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket_.get()), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    u_long nonBlocking = 1;
    return ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
           ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::ioctlsocket(socket_.get(), FIONBIO, &nonBlocking) == 0;
  }
  SOCKET get() const { return socket_.get(); }
  // A full buffer drops the datagram, which is harmless: the ones already there wake the lobby.
  void ring() { ::send(socket_.get(), "w", 1, 0); }
  void drain() {
    char scratch[64];
    while (::recv(socket_.get(), scratch, sizeof scratch, 0) > 0) {
    }
  }

 private:
  win::UniqueSocket socket_;
};

// What the lobby thread tells a stopper, under its lock.
class StopReport {
 public:
  // The stopper's side: whether the stop was asked for (read by the lobby thread on every turn).
  void ask() { asked_.store(true, std::memory_order_release); }
  bool asked() const { return asked_.load(std::memory_order_acquire); }

  // The lobby thread's side: the listener is closed, and `inService` requests were queued or served.
  void doorsClosed(size_t inService, size_t open) {
    std::lock_guard<std::mutex> lock(mutex_);
    doorsClosed_ = true;
    inService_ = inService;
    open_ = open;
    changed_.notify_all();
  }
  void connectionsOpen(size_t open) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ == open) return;
    open_ = open;
    changed_.notify_all();
  }

  size_t waitForDoors(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    waitUntil(lock, deadline, [&] { return doorsClosed_; });
    return inService_;
  }
  size_t waitForNoneOpen(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    waitUntil(lock, deadline, [&] { return doorsClosed_ && open_ == 0; });
    return open_;
  }

 private:
  std::atomic<bool> asked_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool doorsClosed_ = false;
  size_t inService_ = 0;
  size_t open_ = 0;

  // In steps of a second at most: a deadline far ahead (a StopTimeout of years) stays a plain wait.
  template <typename Condition>
  void waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Condition done) {
    for (Clock::time_point now = Clock::now(); !done() && now < deadline; now = Clock::now())
      changed_.wait_for(lock, std::min<Clock::duration>(deadline - now, std::chrono::seconds(1)));
  }
};

}  // namespace

class Lobby {
 public:
  Lobby(SOCKET listener, ConversationFactory makeConversation)
      : listener_(listener), makeConversation_(std::move(makeConversation)) {}

  bool open() { return wake_.open(); }

  void startWorkers(int count) {
    for (int i = 0; i < count; ++i) std::thread([this] { serveArrivals(); }).detach();
  }

  [[noreturn]] void run() {
    std::vector<WSAPOLLFD> polled;
    while (true) {
      pollOnce(polled);
      Clock::time_point now = Clock::now();
      WaitingRoom<Owned>::Leaving leaving = room_.leave(readyGuests(polled), now);
      // Heads that arrived with the stop's wake-up are collected before the doors close.
      for (auto& guest : leaving.ready) onReady(std::move(guest));
      for (auto& guest : leaving.expired) onExpired(std::move(guest), now);
      if (polled[kWakeEntry].revents) takeReturned();
      if (listener_ && stop_.asked()) closeDoors();
      if (listener_ && polled[kListenerEntry].revents) acceptOne();
      if (!listener_) stop_.connectionsOpen(connections_);
    }
  }

  size_t beginStop(Clock::time_point deadline) {
    stop_.ask();
    wake_.ring();
    return stop_.waitForDoors(deadline);
  }

  size_t waitForConnectionsToEnd(Clock::time_point deadline) { return stop_.waitForNoneOpen(deadline); }

 private:
  // The poll array: the wake-up socket, the listener while it is open, then the room's guests.
  static constexpr size_t kWakeEntry = 0;
  static constexpr size_t kListenerEntry = 1;

  win::UniqueSocket listener_;  // closed at the stop
  ConversationFactory makeConversation_;
  WakeSocket wake_;
  WorkQueue queue_;
  WaitingRoom<Owned> room_;
  std::mutex returnedMutex_;
  std::vector<std::pair<Owned, bool>> returned_;  // from the workers: the connection, kept or not
  size_t connections_ = 0;                        // the lobby thread's count of live connections
  size_t inService_ = 0;                          // of those, queued for the workers or being served
  StopReport stop_;

  size_t firstGuestEntry() const { return listener_ ? kListenerEntry + 1 : kListenerEntry; }

  // Waits on [wake-up socket, listener while open, every guest in the room's order] until
  // something is readable or the earliest guest's deadline.
  void pollOnce(std::vector<WSAPOLLFD>& polled) {
    polled.clear();
    polled.push_back(WSAPOLLFD{wake_.get(), POLLRDNORM, 0});
    if (listener_) polled.push_back(WSAPOLLFD{listener_.get(), POLLRDNORM, 0});
    for (const auto& guest : room_.guests()) polled.push_back(WSAPOLLFD{guest.item->socket(), POLLRDNORM, 0});
    long long waitMs = room_.waitMilliseconds(Clock::now());
    int timeout = waitMs < 0 ? -1 : static_cast<int>(std::min<long long>(waitMs, INT_MAX));
    if (::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout) == SOCKET_ERROR) {
      for (WSAPOLLFD& entry : polled) entry.revents = 0;
      ::Sleep(10);  // out of resources for the moment: deadlines are still kept, a little late
    }
  }

  // Readable, closed or failed: each is for the connection's owner to find out by reading.
  std::vector<bool> readyGuests(const std::vector<WSAPOLLFD>& polled) const {
    std::vector<bool> ready;
    ready.reserve(polled.size());
    for (size_t i = firstGuestEntry(); i < polled.size(); ++i) ready.push_back(polled[i].revents != 0);
    return ready;
  }

  void onReady(WaitingRoom<Owned>::Guest guest) {
    if (guest.waitFor == WaitFor::NextRequest) {
      collect(std::move(guest.item));
      return;
    }
    // Past its deadline it ends even while bytes keep coming, which would otherwise keep it ready.
    char scratch[4096];
    if (::recv(guest.item->socket(), scratch, sizeof scratch, 0) <= 0 || guest.deadline <= Clock::now()) {
      close(std::move(guest.item));
      return;
    }
    room_.enter(std::move(guest.item), WaitFor::ClientClose, guest.deadline);
  }

  void collect(Owned conversation) {
    switch (conversation->collectArrived()) {
      case Arrival::Waiting: {
        // Checked here too, since a connection with bytes arriving leaves the room as ready
        // even past its deadline: a steady trickle must not outlast it.
        Clock::time_point deadline = conversation->waitDeadline(), now = Clock::now();
        if (deadline <= now)
          giveUpWaiting(std::move(conversation), now);
        else
          room_.enter(std::move(conversation), WaitFor::NextRequest, deadline);
        return;
      }
      case Arrival::HeadReady:
        ++inService_;
        queue_.push(std::move(conversation));
        return;
      case Arrival::Closed:
        close(std::move(conversation));
        return;
    }
  }

  void onExpired(WaitingRoom<Owned>::Guest guest, Clock::time_point now) {
    if (guest.waitFor == WaitFor::NextRequest)
      giveUpWaiting(std::move(guest.item), now);
    else
      close(std::move(guest.item));
  }

  void giveUpWaiting(Owned conversation, Clock::time_point now) {
    conversation->expire();
    lingerBeforeClosing(std::move(conversation), now);
  }

  void lingerBeforeClosing(Owned conversation, Clock::time_point now) {
    ::shutdown(conversation->socket(), SD_SEND);
    room_.enter(std::move(conversation), WaitFor::ClientClose, now + std::chrono::seconds(kLingerSeconds));
  }

  void close(Owned conversation) {
    conversation.reset();
    --connections_;
  }

  void welcome(Owned conversation, bool keep) {
    if (!keep || !listener_) {
      lingerBeforeClosing(std::move(conversation), Clock::now());
      return;
    }
    Clock::time_point deadline = conversation->waitDeadline();
    room_.enter(std::move(conversation), WaitFor::NextRequest, deadline);
  }

  void acceptOne() {
    SOCKET client = ::accept(listener_.get(), nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      ::Sleep(10);  // out of sockets for the moment: the listener stays readable, so do not spin
      return;
    }
    if (connections_ >= kMaxConnections) {
      ::closesocket(client);
      return;
    }
    Owned conversation = makeConversation_(client);
    ++connections_;
    welcome(std::move(conversation), true);
  }

  // The wake-up datagrams go before the list is taken: a connection handed back after that
  // rings again, so none is left behind until some other event.
  void takeReturned() {
    wake_.drain();
    std::vector<std::pair<Owned, bool>> arrived;
    {
      std::lock_guard<std::mutex> lock(returnedMutex_);
      arrived.swap(returned_);
    }
    for (auto& [conversation, keep] : arrived) {
      --inService_;
      welcome(std::move(conversation), keep);
    }
  }

  // The stop: no connection is accepted any more, and none waits for a next request.
  void closeDoors() {
    listener_.reset();
    for (auto& guest : room_.takeAll(WaitFor::NextRequest)) close(std::move(guest.item));
    stop_.doorsClosed(inService_, connections_);
  }

  void handBack(Owned conversation, bool keep) {
    {
      std::lock_guard<std::mutex> lock(returnedMutex_);
      returned_.emplace_back(std::move(conversation), keep);
    }
    wake_.ring();
  }

  void serveArrivals() {
    while (true) {
      Owned conversation = queue_.pop();
      bool keep = conversation->serveArrived();
      handBack(std::move(conversation), keep);
    }
  }
};

Lobby* openLobby(SOCKET listener, ConversationFactory makeConversation) {
  auto lobby = std::make_unique<Lobby>(listener, std::move(makeConversation));
  return lobby->open() ? lobby.release() : nullptr;
}

void runLobby(Lobby* lobby, int workers) {
  lobby->startWorkers(workers);
  lobby->run();
}

size_t beginStop(Lobby* lobby, std::chrono::steady_clock::time_point deadline) { return lobby->beginStop(deadline); }

size_t waitForConnectionsToEnd(Lobby* lobby, std::chrono::steady_clock::time_point deadline) {
  return lobby->waitForConnectionsToEnd(deadline);
}

}  // namespace nshost
