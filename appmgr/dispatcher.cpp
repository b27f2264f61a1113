// The dispatcher of each pool: connections for requests, kept between them, and the queue.
#include "appmgr/dispatcher.h"
#include "appmgr/global_settings.h"

#include <atomic>
#include <optional>

#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "os_win32/bind_path.h"
#include "os_win32/calling_thread.h"
#include "os_win32/clock.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/own_endpoint.h"
#include "os_win32/thread.h"
#include "os_win32/timed_io.h"

namespace {

// A waiting request looks at its pool this often: to grow it when a grow was held up by another
// thread, and to reap what has ended.
constexpr uint32_t kWaitSliceMs = 250;
// A process between two connections (its last one closed, its next accept not yet made) takes
// none: waited for this long before another process is tried.
constexpr uint32_t kSettleWaitMs = 1000;
// A TCP pool's process being replaced has not bound its port yet: the pause before another try.
constexpr uint32_t kRestartPauseMs = 100;
// Kept connections found closed at their first reuse this many times in a row: the application
// closes after every answer, and its connections are no longer kept.
constexpr uint32_t kClosedAfterOneBeforeGivingUp = 3;

// How long the teardown at process end tries a dispatcher's lock before it goes on without.
constexpr int kProcessEndLockTries = 100;

std::atomic<bool> processEnding{false};

// The pool side's hold of a dispatcher's lock: always taken while the process runs; at its end
// taken only when it can be (see beginProcessEndTeardown).
class PoolSideHold {
 public:
  explicit PoolSideHold(Dispatcher& dispatcher) : lock_(dispatcher.lock) {
    if (!processEnding.load(std::memory_order_acquire)) {
      lock_.lock();
      held_ = true;
      return;
    }
    for (int tries = 0; tries < kProcessEndLockTries && !held_; ++tries) {
      held_ = lock_.tryLock();
      if (!held_) os::pauseFor(1);
    }
  }
  ~PoolSideHold() {
    if (held_) lock_.unlock();
  }
  PoolSideHold(const PoolSideHold&) = delete;
  PoolSideHold& operator=(const PoolSideHold&) = delete;
  bool held() const { return held_; }

 private:
  os::SlimLock& lock_;
  bool held_ = false;
};

LaneProcess* processOf(const dispatch::Lane& lane) { return static_cast<LaneProcess*>(lane.owner); }

const char* endpointOf(const Dispatcher& dispatcher, const dispatch::Lane& lane) {
  const LaneProcess* process = processOf(lane);
  return process ? process->endpoint : dispatcher.facts.bindPath;
}

// Under the lock, after the book changed: the gauges a status page shows.
void publish(Dispatcher& dispatcher) {
  const dispatch::Book& book = dispatcher.book;
  dispatcher.counters->busyConnections.store(book.busyCount(), std::memory_order_relaxed);
  dispatcher.counters->idleConnections.store(book.idleCount(), std::memory_order_relaxed);
  dispatcher.counters->waitingRequests.store(book.waitingCount(), std::memory_order_relaxed);
}

// The one place a process's use changes.
void setUse(LaneProcess& process, ProcessUse use) { process.use.store(use, std::memory_order_relaxed); }

void setUse(const dispatch::Lane& lane, ProcessUse use) {
  if (LaneProcess* process = processOf(lane)) setUse(*process, use);
}

// Under the lock, so that no waiter has left with its event before it is set.
void wake(dispatch::Waiter* woken) {
  for (; woken; woken = woken->nextWoken) {
    setUse(*woken->grant.lane, ProcessUse::Busy);
    os::LentSignal::set(woken->wake);
  }
}

// Connections between requests (or, at process end, of requests whose threads are gone): nothing
// of them is still owed in either direction, so a socket is reset at once instead of drained for
// its peer, which could hold the caller's locks (serversLock, when a process is told to stop) for
// seconds. Outside the dispatcher's lock.
void closeChain(dispatch::Connection* chain) {
  while (chain) {
    dispatch::Connection* next = chain->next;
    (void)os::closeAbortively(chain->fd);
    delete chain;
    chain = next;
  }
}

// A connection to `endpoint`; a TCP connect waits at most ConnectTimeout (0: as long as the system does).
int connectTo(const char* endpoint, const registry::DispatchSettings& settings) {
  const uint32_t limitMs = settings.connectTimeout == 0 || settings.connectTimeout > 0x7FFFFFFF / 1000
                               ? os::kNoTimeLimit
                               : settings.connectTimeout * 1000;
  return os::connectWithin(endpoint, limitMs);
}

// Whether the pipe connection `fd` reached the instance the module made for the pool's process
// `process`: a program that made an instance of its pipe's name would otherwise receive the
// request, variables and cookies included. The system names the process that created the server
// end, and the module creates every process's instance itself before handing it over, so the
// server end of a genuine connection is this process's. One that is another's is named and its
// connection closed: false, and the request goes on as if the endpoint had failed; the process,
// whose name is no longer its own, is told to stop and replaced. Where the system cannot say who
// serves a pipe, nothing is checked.
bool reachedItsProcess(Dispatcher& dispatcher, LaneProcess& process, int& fd, uint32_t& error) {
  uint32_t serverId = 0;
  const os::PipeServerAnswer answer = os::pipeServerProcessId(fd, serverId);
  if (answer == os::PipeServerAnswer::Unavailable ||
      (answer == os::PipeServerAnswer::Known && serverId == os::currentProcessId()))
    return true;
  if (answer == os::PipeServerAnswer::Known)
    base::logLine(base::LogLevel::Error,
                  "Pool [%s]: the pipe [%s] of process [%lu] is served by process [%lu], an instance the module did "
                  "not make; nothing is sent to it\n",
                  dispatcher.facts.bindPath, process.endpoint, static_cast<unsigned long>(process.processId),
                  static_cast<unsigned long>(serverId));
  else
    base::logLine(base::LogLevel::Error,
                  "Pool [%s]: the system did not say which process serves the pipe [%s] of process [%lu]; nothing "
                  "is sent on it\n",
                  dispatcher.facts.bindPath, process.endpoint, static_cast<unsigned long>(process.processId));
  OS_Close(fd);
  fd = -1;
  error = os::kNotTheProcessError;
  dispatcher.pool->tellToStop(process);
  return false;
}

// A bind path of no pool: connected to as it is, one connection per request.
Obtained connectDirectly(const char* bindPath, PoolLease& lease, uint32_t& error) {
  lease.fd = bindPath ? connectTo(bindPath, lease.settings) : -1;
  if (lease.fd >= 0) return Obtained::Connection;
  error = bindPath ? os::lastSystemError() : 0;
  return Obtained::NoConnection;
}

// A process presumed hung: told to stop, then ended.
void endPresumedHung(Dispatcher& dispatcher, LaneProcess& process) {
  dispatcher.pool->tellToStop(process);
  dispatcher.pool->endAfterGrace(process);
}


void learnFromReuse(Dispatcher& dispatcher, const dispatch::Connection& connection, Return how);

// Under the lock: the connection comes back to the book (kept when `reusable` allows), its
// process's use follows, and whoever is handed it, or its room, is woken.
dispatch::Book::Released releaseToBook(Dispatcher& dispatcher, dispatch::Connection& connection, bool reusable) {
  dispatch::Lane& lane = *connection.lane;
  dispatch::Book::Released released = dispatcher.book.release(connection, reusable);
  if (!released.woken)
    setUse(lane, lane.retiring ? ProcessUse::Stopping : released.close ? ProcessUse::Free : ProcessUse::Idle);
  wake(released.woken);
  publish(dispatcher);
  return released;
}

// One request's way to a connection of its pool.
class Acquisition {
 public:
  Acquisition(Dispatcher& dispatcher, void* token, PoolLease& lease, const os::WaitWatch* client)
      : dispatcher_(dispatcher), pool_(*dispatcher.pool), token_(token), lease_(lease), client_(client),
        deadlineMs_(os::tickCountMs() + static_cast<uint64_t>(dispatcher.facts.settings.queueTimeout) * 1000) {}

  Obtained run(uint32_t& error) {
    pool_.topUp();
    for (;;) {
      dispatch::Grant grant;
      bool noLane = false;
      {
        os::SlimHold hold(dispatcher_.lock);
        if (pool_.stopping()) return noConnection(error);
        grant = takeGrant();
        noLane = !grant && !dispatcher_.book.hasUsableLane();
      }
      if (noLane && grow()) {
        // No process takes requests at all: some are started now, or none can be (unless some
        // still run: told to stop, or ending, they are replaced as they are reaped).
        if (hasUsableLane()) continue;
        if (!processesRemain()) return noConnection(error);
      }
      if (!grant) {
        const Obtained waited = waitForGrant(grant, error);
        if (waited != Obtained::Connection) return waited;
      }
      switch (use(grant)) {
        case Step::Done: return Obtained::Connection;
        case Step::Failed: return failure_ == Obtained::NoConnection ? noConnection(error) : failure_;
        case Step::Again: break;
      }
      if (pastDeadline()) return atDeadline(error);
    }
  }

 private:
  enum class Step { Done, Again, Failed };

  bool pastDeadline() const { return os::tickCountMs() >= deadlineMs_; }
  // What is left of the queue's time, at most one slice.
  uint32_t sliceLeftMs() const {
    const uint64_t now = os::tickCountMs();
    if (now >= deadlineMs_) return 0;
    return deadlineMs_ - now < kWaitSliceMs ? static_cast<uint32_t>(deadlineMs_ - now) : kWaitSliceMs;
  }
  uint32_t remainingMs() const {
    const uint64_t now = os::tickCountMs();
    if (now >= deadlineMs_) return 0;
    return deadlineMs_ - now < 0x7FFFFFFF ? static_cast<uint32_t>(deadlineMs_ - now) : 0x7FFFFFFF;
  }

  bool hasUsableLane() {
    os::SlimHold hold(dispatcher_.lock);
    return dispatcher_.book.hasUsableLane();
  }
  // Processes of the pool that have not been reaped yet, running or ending: while there are any,
  // a pool without a lane that takes requests gets one when they are replaced.
  bool processesRemain() const { return pool_.liveProcesses() != 0; }

  // Under the lock.
  dispatch::Grant takeGrant() {
    dispatch::Grant grant = dispatcher_.book.take();
    if (grant) {
      setUse(*grant.lane, ProcessUse::Busy);
      publish(dispatcher_);
    }
    return grant;
  }

  // The pool grows by its increment, out of the client's identity; false when another thread was
  // changing the pool.
  bool grow() {
    os::revertToProcessIdentity();
    const bool grew = pool_.grow();
    if (token_) os::impersonateToken(token_);
    return grew;
  }

  // A pipe pool below MaxServers whose processes are all taken grows (a TCP pool runs one
  // process); true when it did.
  bool growWhileWaiting() {
    if (dispatcher_.sharesEndpoint) return false;
    if (pool_.liveProcesses() >= dispatcher_.facts.maxServers) return false;
    return grow();
  }

  // Nothing to connect to: a pool that waits after failures in a row says so.
  Obtained noConnection(uint32_t& error) {
    error = lastError_;
    return pool_.retryAfterSeconds(os::tickCountMs()) != 0 ? Obtained::PoolWaits : Obtained::NoConnection;
  }
  // The queue's deadline: busy, unless the attempts to connect failed.
  Obtained atDeadline(uint32_t& error) { return connectFailed_ ? noConnection(error) : Obtained::Busy; }

  // Waits in the queue until something is handed over, the deadline passes, or the pool proves
  // unable to start a process.
  Obtained waitForGrant(dispatch::Grant& grant, uint32_t& error) {
    os::LentSignal signal;
    if (!signal.valid()) return Obtained::OutOfMemory;
    dispatch::Waiter waiter;
    waiter.wake = signal.handle();
    {
      os::SlimHold hold(dispatcher_.lock);
      // Something may have come free since the first look.
      grant = takeGrant();
      if (grant) return Obtained::Connection;
      if (pastDeadline()) return atDeadline(error);
      dispatcher_.book.enqueue(waiter);
      publish(dispatcher_);
    }
    // The event is given back unset: a grant seen without the wait that took its set takes it now
    // (whoever hands something over sets the event under the lock, before the grant can be seen).
    for (;;) {
      const bool grew = growWhileWaiting();
      if (std::optional<Obtained> over = lookAgain(waiter, grant, grew, false, error)) {
        if (grant) (void)signal.waitFor(0);
        return *over;
      }
      const bool signalled = signal.waitFor(sliceLeftMs());
      if (std::optional<Obtained> over = lookAgain(waiter, grant, false, true, error)) {
        if (grant && !signalled) (void)signal.waitFor(0);
        return *over;
      }
      if (!client_.stillWanted()) {
        const Obtained left = leaveQueue(waiter, grant);
        if (grant) (void)signal.waitFor(0);
        return left;
      }
      pool_.topUp();
    }
  }

  // The end of the wait, if it is over: something was handed over (Connection), the pool cannot
  // start a process after all (`grew`), or the deadline passed (`timed`).
  std::optional<Obtained> lookAgain(dispatch::Waiter& waiter, dispatch::Grant& grant, bool grew, bool timed, uint32_t& error) {
    os::SlimHold hold(dispatcher_.lock);
    if (!waiter.queued) {
      grant = waiter.grant;
      publish(dispatcher_);
      return Obtained::Connection;
    }
    const bool cannotStart = grew && !dispatcher_.book.hasUsableLane() && !processesRemain();
    const bool over = timed && (pastDeadline() || pool_.stopping());
    if (!cannotStart && !over) return std::nullopt;
    dispatcher_.book.withdraw(waiter);
    publish(dispatcher_);
    return cannotStart ? noConnection(error) : atDeadline(error);
  }

  // The request of a client that has gone leaves the queue, unless it was handed something
  // meanwhile: that is taken (and given back by the exchange, which finds the client gone).
  Obtained leaveQueue(dispatch::Waiter& waiter, dispatch::Grant& grant) {
    os::SlimHold hold(dispatcher_.lock);
    if (!waiter.queued) {
      grant = waiter.grant;
      publish(dispatcher_);
      return Obtained::Connection;
    }
    dispatcher_.book.withdraw(waiter);
    publish(dispatcher_);
    return Obtained::ClientGone;
  }

  void fillLease(dispatch::Connection& connection) {
    const dispatch::Lane& lane = *connection.lane;
    lease_.connection = &connection;
    lease_.fd = connection.fd;
    lease_.requestId = dispatch::takeRequestId(connection);
    lease_.process = processOf(lane);
    lease_.processId = lease_.process ? lease_.process->processId : dispatcher_.sharedProcessId;
    lease_.reused = connection.requests > 0;
    lease_.keep = dispatcher_.facts.settings.keepConnections && !dispatcher_.closesAfterEachAnswer;
  }

  Step use(const dispatch::Grant& grant) {
    if (grant.connection) {
      if (!stillUsable(*grant.connection)) return Step::Again;
      fillLease(*grant.connection);
      return Step::Done;
    }
    return openOn(*grant.lane);
  }

  // A kept connection, looked at before it carries the request: one its application has closed
  // meanwhile (it ignores FCGI_KEEP_CONN, or its process ended), or one holding bytes that nobody
  // asked for (late records of its last request: they would be read as this request's answer),
  // is closed, and false sends the request on to another connection.
  bool stillUsable(dispatch::Connection& connection) {
    const os::IdleConnection state = os::probeIdleConnection(connection.fd);
    if (state == os::IdleConnection::Quiet) return true;
    if (state == os::IdleConnection::HasBytes) reportBytesAfterAnswer(*connection.lane);
    {
      os::SlimHold hold(dispatcher_.lock);
      if (state == os::IdleConnection::Closed) learnFromReuse(dispatcher_, connection, Return::Stale);
      (void)releaseToBook(dispatcher_, connection, false);
    }
    OS_Close(connection.fd);
    delete &connection;
    return false;
  }

  void reportBytesAfterAnswer(const dispatch::Lane& lane) {
    const LaneProcess* process = processOf(lane);
    base::logLine(base::LogLevel::Error,
                  "[%s] process [%lu] broke the protocol: it sent bytes after the end of its last answer on a "
                  "kept connection, which was closed",
                  dispatcher_.facts.bindPath,
                  static_cast<unsigned long>(process ? process->processId : dispatcher_.sharedProcessId));
  }

  // A connection to the lane's endpoint; a process between two connections is waited for a moment.
  // A pool process's pipe is used only when that process serves it.
  int connectToLane(const dispatch::Lane& lane, uint32_t& error) {
    int fd = connectWithSettle(lane, error);
    LaneProcess* process = processOf(lane);
    if (fd >= 0 && process) (void)reachedItsProcess(dispatcher_, *process, fd, error);
    return fd;
  }

  int connectWithSettle(const dispatch::Lane& lane, uint32_t& error) {
    const char* endpoint = endpointOf(dispatcher_, lane);
    int fd = connectTo(endpoint, dispatcher_.facts.settings);
    error = fd < 0 ? os::lastSystemError() : 0;
    if (fd < 0 && os::isPipeBusyError(error)) {
      const uint32_t settle = remainingMs() < kSettleWaitMs ? remainingMs() : kSettleWaitMs;
      if (os::waitForPipeEndpoint(endpoint, settle)) {
        fd = connectTo(endpoint, dispatcher_.facts.settings);
        error = fd < 0 ? os::lastSystemError() : 0;
      }
    }
    return fd;
  }

  void noteConnectFailure(uint32_t error) {
    lastError_ = error;
    connectFailed_ = true;
  }

  // Gives back room granted on a lane whose connection could not be opened.
  void giveBack(dispatch::Lane& lane, bool demote, bool retire) {
    dispatch::Connection* idle = nullptr;
    {
      os::SlimHold hold(dispatcher_.lock);
      dispatch::Waiter* woken = dispatcher_.book.openFailed(lane, demote);
      if (retire) {
        idle = dispatcher_.book.retire(lane);
        setUse(lane, ProcessUse::Stopping);
      } else if (lane.open == 0) {
        setUse(lane, ProcessUse::Free);
      }
      wake(woken);
      publish(dispatcher_);
    }
    closeChain(idle);
  }

  Step openOn(dispatch::Lane& lane) {
    if (!processOf(lane) && !pool_.mayUseSharedEndpoint()) {
      giveBack(lane, false, false);
      // A port still held by the process of the configuration a reload replaced is free within
      // moments: the request waits for the pool's new process, as for a busy one (QueueTimeout).
      if (pool_.waitsForPort()) {
        const bool over = pastDeadline(), clientGone = !over && !client_.stillWanted();
        if (over || clientGone) {
          failure_ = over ? Obtained::Busy : Obtained::ClientGone;
          return Step::Failed;
        }
        os::pauseFor(sliceLeftMs() < kRestartPauseMs ? sliceLeftMs() : kRestartPauseMs);
        return Step::Again;
      }
      failure_ = Obtained::NoConnection;
      return Step::Failed;
    }
    uint32_t error = 0;
    const int fd = connectToLane(lane, error);
    if (fd >= 0) {
      dispatch::Connection* connection = base::tryMake<dispatch::Connection>().release();
      if (!connection) {
        OS_Close(fd);
        giveBack(lane, false, false);
        failure_ = Obtained::OutOfMemory;
        return Step::Failed;
      }
      connection->fd = fd;
      if (LaneProcess* process = processOf(lane)) process->abandonedAtMs.store(0, std::memory_order_relaxed);
      {
        os::SlimHold hold(dispatcher_.lock);
        dispatcher_.book.opened(*connection, lane);
        fillLease(*connection);
        // Only a process the module started is asked: a program started by other means may not
        // know management records (one such ends on them), and is guarded by the book's rule on
        // unanswered connections alone.
        lease_.askCapacity = lease_.keep && !dispatcher_.capacityKnown && !dispatcher_.capacityAsked &&
                             dispatcher_.sharesEndpoint && transport::IsTcpBindPath(dispatcher_.facts.bindPath) &&
                             dispatcher_.facts.startServers != 0;
        if (lease_.askCapacity) dispatcher_.capacityAsked = true;
      }
      return Step::Done;
    }
    if (LaneProcess* process = processOf(lane)) {
      // A process's own endpoint: one that stays busy goes last, one that is gone takes no more
      // requests (the reap frees it and the top-up replaces it). A process that has just ended is
      // no failure to connect: the request waits for another process, or a new one. One still busy
      // long after a request was abandoned on it is presumed hung on that request: ended (while
      // this request holds its lane) and replaced.
      const bool ended = pool_.hasEnded(*process);
      const bool busy = !ended && os::isPipeBusyError(error);
      const bool hung = busy && abandonedAndSilent(dispatcher_, *process, os::tickCountMs());
      if (!ended) noteConnectFailure(error);
      if (hung) endPresumedHung(dispatcher_, *process);
      giveBack(lane, busy && !hung, !busy || hung);
      if (!busy || hung) pool_.topUp();
      return Step::Again;
    }
    noteConnectFailure(error);
    giveBack(lane, false, false);
    // The module's own TCP process may be in the middle of its replacement; any other endpoint
    // that refuses is not tried again.
    if (dispatcher_.facts.startServers == 0 || !transport::IsTcpBindPath(dispatcher_.facts.bindPath)) {
      failure_ = Obtained::NoConnection;
      return Step::Failed;
    }
    pool_.topUp();
    if (pool_.liveProcesses() == 0 || pastDeadline()) {
      failure_ = Obtained::NoConnection;
      return Step::Failed;
    }
    os::pauseFor(kRestartPauseMs);
    return Step::Again;
  }

  Dispatcher& dispatcher_;
  PoolControl& pool_;
  void* token_;
  PoolLease& lease_;
  // About once a second the waiting request asks whether its client is still there.
  os::PacedWatch client_;
  uint64_t deadlineMs_;
  uint32_t lastError_ = 0;
  bool connectFailed_ = false;
  Obtained failure_ = Obtained::Busy;
};

// The process of a request that passed a time limit is presumed hung. A TCP pool's process is
// ended only when no other request is on it.
void endHungProcess(Dispatcher& dispatcher, const PoolLease& lease) {
  if (LaneProcess* process = lease.process) {
    endPresumedHung(dispatcher, *process);
    return;
  }
  if (lease.processId == 0) return;
  bool alone = false;
  {
    os::SlimHold hold(dispatcher.lock);
    alone = dispatcher.book.busyCount() == 1;
  }
  if (alone) {
    (void)dispatcher.pool->tellToStop(lease.processId);
    (void)dispatcher.pool->endAfterGrace(lease.processId);
  }
}

// A process that has carried MaxRequests requests is told to stop; a pool process's count is its
// own, a TCP pool's is counted in the dispatcher.
void countTowardsMaxRequests(Dispatcher& dispatcher, const PoolLease& lease) {
  const uint32_t maxRequests = dispatcher.facts.settings.maxRequests;
  if (LaneProcess* process = lease.process) {
    const uint32_t carried = process->requestsCarried.fetch_add(1, std::memory_order_relaxed) + 1;
    if (maxRequests != 0 && carried >= maxRequests) dispatcher.pool->tellToStop(*process);
    return;
  }
  if (maxRequests == 0 || lease.processId == 0) return;  // nothing to count: no lock on this path
  bool recycle = false;
  {
    os::SlimHold hold(dispatcher.lock);
    recycle = lease.processId == dispatcher.sharedProcessId && ++dispatcher.sharedRequests >= maxRequests;
  }
  if (recycle) (void)dispatcher.pool->tellToStop(lease.processId);
}

// Learns from kept connections found closed at their first reuse that the application closes
// after every answer. Under the lock.
void learnFromReuse(Dispatcher& dispatcher, const dispatch::Connection& connection, Return how) {
  if (how == Return::Stale && connection.requests == 1) {
    if (++dispatcher.closedAfterOne >= kClosedAfterOneBeforeGivingUp) dispatcher.closesAfterEachAnswer = true;
  } else if (how == Return::Keep && connection.requests >= 1) {
    dispatcher.closedAfterOne = 0;
  }
}

}  // namespace

void setUpDispatcher(Dispatcher& dispatcher, PoolControl& pool, PoolCounters& counters, const PoolFacts& facts) {
  dispatcher.pool = &pool;
  dispatcher.counters = &counters;
  dispatcher.facts = facts;
  if (facts.bindPath[0] == '\0') return;
  dispatcher.sharesEndpoint = transport::IsTcpBindPath(facts.bindPath) || facts.startServers == 0;
  if (!dispatcher.sharesEndpoint) return;
  dispatcher.sharedLane.owner = nullptr;
  dispatcher.sharedLane.capacity = dispatch::kNoCap;
  os::SlimHold hold(dispatcher.lock);
  (void)dispatcher.book.addLane(dispatcher.sharedLane);
}

Obtained obtainConnection(Dispatcher* dispatcher, const char* bindPath, void* impersonationToken, PoolLease& lease,
                          uint32_t& error, const os::WaitWatch* client) {
  if (dispatcher && dispatcher->supply) return dispatcher->supply->obtain(*dispatcher, lease, error, client);
  lease = PoolLease{};
  lease.settings = globalSettings.dispatch;
  error = 0;
  if (!dispatcher) return connectDirectly(bindPath, lease, error);
  lease.dispatcher = dispatcher;
  lease.settings = dispatcher->facts.settings;
  return Acquisition(*dispatcher, impersonationToken, lease, client).run(error);
}

void returnConnection(PoolLease& lease, Return how) {
  Dispatcher* dispatcher = lease.dispatcher;
  if (dispatcher && dispatcher->supply && lease.onServers) return dispatcher->supply->giveBack(lease, how);
  dispatch::Connection* connection = lease.connection;
  if (!dispatcher || !connection) {
    if (lease.fd >= 0) OS_Close(lease.fd);
    lease = PoolLease{};
    return;
  }
  if (how == Return::Hung) endHungProcess(*dispatcher, lease);
  if (how == Return::Abandoned && lease.process)
    lease.process->abandonedAtMs.store(os::tickCountMs(), std::memory_order_relaxed);
  if (how != Return::Stale) countTowardsMaxRequests(*dispatcher, lease);
  if (how == Return::Stale) dispatcher->counters->requestsResent.fetch_add(1, std::memory_order_relaxed);
  const bool reusable = how == Return::Keep && lease.keep && !dispatcher->pool->stopping();
  dispatch::Book::Released released;
  {
    os::SlimHold hold(dispatcher->lock);
    learnFromReuse(*dispatcher, *connection, how);
    if (how != Return::Stale) ++connection->requests;
    if (lease.process) lease.process->serving[0] = '\0';
    released = releaseToBook(*dispatcher, *connection, reusable);
  }
  if (released.close) {
    OS_Close(connection->fd);
    delete connection;
  }
  lease = PoolLease{};
  if (how == Return::Hung) dispatcher->pool->topUp();
}

void noteAnswerBegan(PoolLease& lease) {
  Dispatcher* dispatcher = lease.dispatcher;
  if (dispatcher && dispatcher->supply && lease.onServers) return dispatcher->supply->answerBegan(lease);
  if (!dispatcher || !lease.connection || lease.connection->answered) return;
  if (lease.process)
    lease.process->answered.store(true, std::memory_order_release);
  else if (lease.processId != 0)
    dispatcher->pool->noteAnswered(lease.processId);
  os::SlimHold hold(dispatcher->lock);
  dispatcher->book.answered(*lease.connection);
}

void noteRequestBegan(PoolLease& lease, const char* request) {
  if (!lease.dispatcher || !lease.process) return;
  os::SlimHold hold(lease.dispatcher->lock);
  (void)base::copyTextInto(lease.process->serving, sizeof lease.process->serving, request);
  lease.process->servingSinceMs = os::tickCountMs();
}

void noteRequestServed(PoolLease& lease) {
  if (lease.process) {
    lease.process->requestsServed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!lease.dispatcher || lease.processId == 0) return;
  Dispatcher& dispatcher = *lease.dispatcher;
  os::SlimHold hold(dispatcher.lock);
  if (dispatcher.sharedProcess && lease.processId == dispatcher.sharedProcessId)
    dispatcher.sharedProcess->requestsServed.fetch_add(1, std::memory_order_relaxed);
}

void noteCapacityAnswer(PoolLease& lease, bool answered, uint32_t maxConnections, bool completed) {
  Dispatcher* dispatcher = lease.dispatcher;
  if (!dispatcher || !lease.askCapacity) return;
  os::SlimHold hold(dispatcher->lock);
  if (answered && maxConnections > 0) {
    dispatcher->capacityKnown = true;
    wake(dispatcher->book.setCapacity(dispatcher->sharedLane, maxConnections));
  } else if (completed) {
    dispatcher->capacityKnown = true;
  } else {
    dispatcher->capacityAsked = false;
  }
  publish(*dispatcher);
}

namespace {

// A change of the book from the pool's side, under the dispatcher's lock (when it can be had, see
// PoolSideHold): `change` returns the connections to close, which are closed after the lock is
// let go. False when the lock could not be had and nothing was changed.
template <typename Change>
bool changeFromPoolSide(Dispatcher& dispatcher, Change change) {
  dispatch::Connection* closing = nullptr;
  {
    PoolSideHold hold(dispatcher);
    if (!hold.held()) return false;
    closing = change();
    publish(dispatcher);
  }
  closeChain(closing);
  return true;
}

// The shared lane of a pool whose process `process` was: its kept connections are of no use now.
dispatch::Connection* forgetSharedProcess(Dispatcher& dispatcher, const LaneProcess& process) {
  if (process.processId != dispatcher.sharedProcessId) return nullptr;
  return dispatcher.book.renew(dispatcher.sharedLane);
}

}  // namespace

bool abandonedAndSilent(const Dispatcher& dispatcher, const LaneProcess& process, uint64_t nowMs) {
  const uint64_t at = process.abandonedAtMs.load(std::memory_order_relaxed);
  const uint32_t limitSeconds = dispatcher.facts.settings.activityTimeout;
  return at != 0 && limitSeconds != 0 && nowMs - at >= static_cast<uint64_t>(limitSeconds) * 1000;
}

void admitProcess(Dispatcher& dispatcher, LaneProcess& process, uint32_t processId) {
  process.processId = processId;
  (void)changeFromPoolSide(dispatcher, [&]() -> dispatch::Connection* {
    if (dispatcher.sharesEndpoint) {
      // The connections kept to an earlier process of the port are of no use now.
      dispatcher.sharedProcessId = processId;
      dispatcher.sharedProcess = &process;
      dispatcher.sharedRequests = 0;
      return dispatcher.book.renew(dispatcher.sharedLane);
    }
    process.lane.owner = &process;
    process.lane.capacity = 1;
    setUse(process, ProcessUse::Free);
    wake(dispatcher.book.addLane(process.lane));
    return nullptr;
  });
}

void retireProcess(Dispatcher& dispatcher, LaneProcess& process) {
  (void)changeFromPoolSide(dispatcher, [&] {
    setUse(process, ProcessUse::Stopping);
    return dispatcher.sharesEndpoint ? forgetSharedProcess(dispatcher, process) : dispatcher.book.retire(process.lane);
  });
}

bool releaseEndedProcess(Dispatcher& dispatcher, LaneProcess& process) {
  bool free = true;
  // A request may still hold one of its connections: without the lock the record goes with its
  // application's.
  const bool changed = changeFromPoolSide(dispatcher, [&] {
    if (dispatcher.sharesEndpoint) {
      dispatch::Connection* stale = forgetSharedProcess(dispatcher, process);
      if (process.processId == dispatcher.sharedProcessId) {
        dispatcher.sharedProcessId = 0;
        dispatcher.sharedProcess = nullptr;
      }
      return stale;
    }
    dispatch::Connection* idle = dispatcher.book.retire(process.lane);
    free = dispatcher.book.removeLane(process.lane);
    return idle;
  });
  return changed && free;
}

void closeIdleConnections(Dispatcher& dispatcher, bool everyOne) {
  if (dispatcher.supply) dispatcher.supply->stop();
  (void)changeFromPoolSide(dispatcher, [&] {
    dispatch::Connection* closing = everyOne ? dispatcher.book.takeEveryConnection() : dispatcher.book.takeAllIdle();
    for (const dispatch::Connection* c = closing; c; c = c->next) setUse(*c->lane, ProcessUse::Free);
    return closing;
  });
}

void beginProcessEndTeardown() { processEnding.store(true, std::memory_order_release); }
