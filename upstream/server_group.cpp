#include "upstream/server_group.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/text.h"
#include "os_win32/calling_thread.h"
#include "os_win32/clock.h"
#include "os_win32/name_lookup.h"
#include "os_win32/os_fcgi.h"
#include "upstream/health_check.h"

namespace upstream {
namespace {

constexpr uint32_t kQueueSliceMs = 20;     // how often a waiting request looks again
constexpr size_t kMostAddressesPerName = 8;
// A fresh connection without an answer for this long is presumed to wait in its server's queue.
constexpr uint32_t kQueuedAnswerMs = 200;

// A health check's connection, closed when its owner goes: reset unless the server answered (a
// server that did not may never take the close either).
class CheckConnection {
 public:
  explicit CheckConnection(int fd) : fd_(fd) {}
  ~CheckConnection() {
    if (fd_ < 0) return;
    if (answered_)
      OS_Close(fd_);
    else
      os::closeAbortively(fd_);
  }
  CheckConnection(const CheckConnection&) = delete;
  CheckConnection& operator=(const CheckConnection&) = delete;
  int get() const { return fd_; }
  void answered() { answered_ = true; }

 private:
  int fd_;
  bool answered_ = false;
};

// The next request id on a connection: never the previous one's, 1 to 65535.
uint16_t nextRequestId(uint16_t last) { return static_cast<uint16_t>(last % 65535u + 1u); }

}  // namespace

HealthVerdict checkHealthOf(const char* address, uint32_t limitMs) {
  HealthVerdict verdict;
  CheckConnection connection(os::connectWithin(address, limitMs));
  if (connection.get() < 0) return verdict;
  base::ByteBuffer question;
  if (!appendHealthQuestion(question) ||
      os::writeAllWithin(connection.get(), question.data(), question.size(), limitMs) != os::Sent::All)
    return verdict;
  std::unique_ptr<HealthAnswer> answer = base::tryMake<HealthAnswer>();
  if (!answer) return verdict;
  os::Deadline deadline(limitMs);
  uint8_t bytes[4096];
  for (;;) {
    const uint32_t left = deadline.remainingMs();
    if (left == 0) return verdict;
    const int n = os::readWithin(connection.get(), bytes, sizeof bytes, left);
    if (n <= 0) return verdict;
    const HealthAnswer::Verdict said = answer->feed(bytes, static_cast<size_t>(n));
    if (said == HealthAnswer::Verdict::Broken) return verdict;
    if (said == HealthAnswer::Verdict::Answered) {
      connection.answered();
      verdict.answered = true;
      verdict.maxConnections = answer->maxConnections();
      return verdict;
    }
  }
}

Group::Group(const char* application, const GroupSettings& settings) : settings_(settings), balancer_(settings.balance) {
  (void)base::copyTextInto(application_, sizeof application_, application);
}

// The health thread uses the group until its check in progress ends (within ConnectTimeout's
// steps): its owner frees the group only once stop() said it has ended. At process end the system
// has ended it already.
Group::~Group() {
  stop();
  if (health_.started()) (void)health_.joinFor(os::kNoTimeLimit);
}

std::unique_ptr<Group> Group::make(const char* application, std::string_view multiString,
                                   const GroupSettings& settings, LoadListener& listener) {
  std::unique_ptr<Group> group(new (std::nothrow) Group(application, settings));
  if (!group || !group->stop_.create()) return nullptr;
  std::string_view rest = multiString, text;
  while (takeMultiStringLine(rest, text)) {
    ServerLine line;
    char why[160];
    switch (parseServerLine(text, line, why, sizeof why)) {
      case LineVerdict::Blank: break;
      case LineVerdict::Malformed: listener.malformedLine(text, why); break;
      case LineVerdict::Server:
        if (!group->addLine(line, text, listener)) return group;
        break;
    }
  }
  return group;
}

// A name with several addresses is one server on each; false once no more servers fit.
bool Group::addLine(const ServerLine& line, std::string_view text, LoadListener& listener) {
  char addresses[kMostAddressesPerName][os::kDottedRoom];
  uint32_t error = 0;
  const size_t found = os::lookUpAddresses(line.host, addresses, kMostAddressesPerName, error);
  if (found == 0) listener.unknownHost(line.host, error);
  for (size_t i = 0; i < found; ++i) {
    char address[kAddressRoom];
    std::snprintf(address, sizeof address, "%s:%u", addresses[i], static_cast<unsigned>(line.port));
    if (!balancer_.add(line, address)) {
      listener.tooManyServers(text);
      return false;
    }
  }
  return true;
}

bool Group::startHealthChecks() {
  if (settings_.balance.healthIntervalMs == 0 || balancer_.count() == 0) return true;
  return health_.start(healthLoop, this);
}

bool Group::stop(uint32_t healthWaitMs) {
  stop_.set();
  const bool healthEnded = health_.joinFor(healthWaitMs);
  // Only tried: at process end the system may have ended a thread that held the lock.
  for (size_t i = 0; i < balancer_.count(); ++i) {
    if (!lock_.tryLock()) continue;
    Kept* chain = takeAllKept(i);
    lock_.unlock();
    closeChain(chain, Closing::Orderly);
  }
  return healthEnded;
}

Group::Kept* Group::takeKept(size_t index) {
  Kept* kept = kept_[index];
  if (!kept) return nullptr;
  kept_[index] = kept->next;
  --balancer_.server(index).idle;
  return kept;
}

Group::Kept* Group::takeAllKept(size_t index) {
  Kept* chain = kept_[index];
  kept_[index] = nullptr;
  balancer_.server(index).idle = 0;
  return chain;
}

void Group::closeChain(Kept* chain, Closing how) {
  while (chain) {
    Kept* next = chain->next;
    how == Closing::Reset ? (void)os::closeAbortively(chain->fd) : (void)OS_Close(chain->fd);
    delete chain;
    chain = next;
  }
}

void Group::logChange(size_t index, const Change& change) {
  if (!change.happened) return;
  char line[512];
  {
    os::SlimHold hold(lock_);
    describeChange(balancer_.server(index), change, balancer_.settings(), application_, line, sizeof line);
  }
  base::logLine(change.to == State::Up ? base::LogLevel::Info : base::LogLevel::Warning, "%s\n", line);
}

Got Group::waitForRoom(Refusal refusal, os::Deadline& queue, os::PacedWatch& client, const Lease& lease) {
  const uint32_t everyServer = balancer_.count() >= 32 ? UINT32_MAX : (1u << balancer_.count()) - 1u;
  if ((lease.tried & everyServer) == everyServer) return Got::NoConnection;
  const uint32_t left = queue.remainingMs();
  if (left == 0) return refusal == Refusal::AllBusy ? Got::AllBusy : Got::NoServerUp;
  if (!client.stillWanted()) return Got::ClientGone;
  if (stop_.waitFor(left < kQueueSliceMs ? left : kQueueSliceMs)) return Got::Stopping;
  return Got::Connection;
}

// A fresh connection to server `index`; on failure the server hears of it and the request will
// not try it again.
bool Group::connectTo(size_t index, Lease& lease, uint32_t& error) {
  const int fd = os::connectWithin(balancer_.server(index).address,
                                   settings_.connectTimeoutMs == 0 ? os::kNoTimeLimit : settings_.connectTimeoutMs);
  if (fd >= 0) {
    lease.fd = fd;
    lease.requestId = 1;
    lease.reused = false;
    os::SlimHold hold(lock_);
    lease.waitSlot = fresh_[index].open(os::tickCountMs());
    lease.waiting = true;
    return true;
  }
  error = os::lastSystemError();
  Ending ending;
  ending.failed = true;
  ending.cause = os::isConnectTimeoutError(error) ? Cause::ConnectTimedOut : Cause::Refused;
  ending.wasProbe = lease.probe;
  Change change;
  Kept* dropped = nullptr;
  {
    os::SlimHold hold(lock_);
    change = balancer_.finish(index, ending, os::tickCountMs());
    if (change.to == State::Down) dropped = takeAllKept(index);
  }
  logChange(index, change);
  closeChain(dropped, Closing::Reset);
  lease.tried |= 1u << index;
  return false;
}

Got Group::obtain(Lease& lease, uint32_t& error, const os::WaitWatch* client) {
  error = 0;
  os::Deadline queue(settings_.queueTimeoutMs);
  os::PacedWatch paced(client);
  // Each pass either ends the obtain, or uses up a kept connection, a server to try, or a slice
  // of the queue's time: the bound is generous.
  for (uint32_t pass = 0; pass < 1u << 20; ++pass) {
    if (stop_.isSet()) return Got::Stopping;
    Refusal refusal;
    bool probe = false;
    Change change;
    Kept* kept = nullptr;
    int index;
    {
      os::SlimHold hold(lock_);
      index = balancer_.pick(os::tickCountMs(), lease.tried, refusal, probe, change);
      if (index >= 0 && settings_.keepConnections) kept = takeKept(static_cast<size_t>(index));
    }
    if (index < 0) {
      const Got waited = waitForRoom(refusal, queue, paced, lease);
      if (waited != Got::Connection) return waited;
      continue;
    }
    logChange(static_cast<size_t>(index), change);
    lease.server = index;
    lease.probe = probe;
    lease.answered = false;
    lease.waiting = false;
    lease.startedMs = os::tickCountMs();
    if (kept) {
      const int fd = kept->fd;
      const uint16_t last = kept->lastRequestId;
      delete kept;
      if (os::probeIdleConnection(fd) == os::IdleConnection::Quiet) {
        lease.fd = fd;
        lease.requestId = nextRequestId(last);
        lease.reused = true;
        return Got::Connection;
      }
      // Closed by the server while kept, or holding bytes nobody asked for: never used again. A
      // server that closed one has most likely ended or restarted: its other kept ones go too.
      OS_Close(fd);
      Kept* dropped;
      {
        os::SlimHold hold(lock_);
        (void)balancer_.finish(static_cast<size_t>(index), Ending{false, false, Cause::Other, 0, probe},
                               os::tickCountMs());
        dropped = takeAllKept(static_cast<size_t>(index));
      }
      closeChain(dropped, Closing::Orderly);
      continue;
    }
    if (connectTo(static_cast<size_t>(index), lease, error)) return Got::Connection;
  }
  return Got::NoConnection;
}

void Group::stopWaiting(Lease& lease) {
  if (!lease.waiting) return;
  fresh_[lease.server].close(lease.waitSlot);
  lease.waiting = false;
}

void Group::answerBegan(Lease& lease) {
  if (lease.answered || lease.server < 0) return;
  lease.answered = true;
  if (!lease.waiting) return;
  os::SlimHold hold(lock_);
  stopWaiting(lease);
}

void Group::giveBack(Lease& lease, Given how) {
  if (lease.server < 0) {
    if (lease.fd >= 0) OS_Close(lease.fd);
    lease.fd = -1;
    return;
  }
  const size_t index = static_cast<size_t>(lease.server);
  const uint64_t now = os::tickCountMs();
  Ending ending;
  ending.wasProbe = lease.probe;
  ending.answerMs = static_cast<uint32_t>(now - lease.startedMs);
  switch (how) {
    case Given::Keep: ending.answered = true; break;
    case Given::Close:
      ending.failed = true;
      ending.cause = lease.answered ? Cause::Other : Cause::ClosedEarly;
      break;
    case Given::Stale:
      // A kept connection the server closed between two requests is no failure of the server.
      ending.failed = !lease.reused;
      ending.cause = Cause::ClosedEarly;
      break;
    case Given::Hung:
      ending.failed = true;
      ending.cause = Cause::TimedOut;
      break;
    case Given::Abandoned: break;
  }
  Kept* dropped = nullptr;
  Change change;
  bool kept = false;
  {
    os::SlimHold hold(lock_);
    change = balancer_.finish(index, ending, now);
    stopWaiting(lease);
    // Down, or found closed while kept (its server has most likely ended or restarted): the
    // server's other kept connections are as stale.
    if (change.to == State::Down || how == Given::Stale) dropped = takeAllKept(index);
    // While a fresh connection to the server has waited long for its answer (in the server's
    // queue, perhaps, behind the kept ones each of its workers is held by), the connections coming
    // back are closed: each frees a worker for the connection that waits. A server whose
    // FCGI_MAX_CONNS or MaxConnections is known gets no more connections than it serves.
    const bool keep = how == Given::Keep && settings_.keepConnections && !stop_.isSet() &&
                      balancer_.server(index).state == State::Up && balancer_.mayKeep(index) &&
                      (balancer_.capOf(index) != 0 || !fresh_[index].anyWaitedFor(now, kQueuedAnswerMs));
    if (keep) {
      Kept* node = new (std::nothrow) Kept{lease.fd, lease.requestId, kept_[index]};
      if (node) {
        kept_[index] = node;
        ++balancer_.server(index).idle;
        kept = true;
      }
    }
  }
  logChange(index, change);
  // A server that let a time limit pass may take no close either: its connection is reset.
  if (!kept) how == Given::Hung ? (void)os::closeAbortively(lease.fd) : (void)OS_Close(lease.fd);
  closeChain(dropped, Closing::Reset);
  if (how == Given::Stale) lease.tried |= 1u << index;
  lease.fd = -1;
  lease.server = -1;
  lease.probe = false;
}

uint32_t Group::retryAfterSeconds() {
  os::SlimHold hold(lock_);
  return balancer_.retryAfterSeconds(os::tickCountMs());
}

void Group::figures(GroupFigures& out) {
  os::SlimHold hold(lock_);
  figuresOf(balancer_, os::tickCountMs(), out);
}

void Group::checkServer(size_t index) {
  char address[kAddressRoom];
  {
    os::SlimHold hold(lock_);
    std::memcpy(address, balancer_.server(index).address, sizeof address);
  }
  const uint32_t limit = settings_.connectTimeoutMs == 0 ? 5000 : settings_.connectTimeoutMs;
  const HealthVerdict verdict = checkHealthOf(address, limit);
  Kept* dropped = nullptr;
  Change change;
  {
    os::SlimHold hold(lock_);
    change = balancer_.healthAnswer(index, verdict.answered, verdict.maxConnections, os::tickCountMs());
    if (change.to == State::Down) dropped = takeAllKept(index);
  }
  logChange(index, change);
  closeChain(dropped, Closing::Reset);
}

void Group::healthLoop(void* self) {
  Group& group = *static_cast<Group*>(self);
  // The first checks at once: a server's FCGI_MAX_CONNS caps it from the start.
  do {
    for (size_t i = 0; i < group.balancer_.count() && !group.stop_.isSet(); ++i) group.checkServer(i);
  } while (!group.stop_.waitFor(group.settings_.balance.healthIntervalMs));
}

}  // namespace upstream
