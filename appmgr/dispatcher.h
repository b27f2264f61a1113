// Each pool's dispatcher: which of its processes a request goes to, on which connection.
//
//   request ──obtainConnection──> idle kept connection ──────────────────────────┐
//                                 else a free process: connect to its endpoint ──┤──> the exchange
//                                 else grow the pool, or wait in arrival order ──┘         │
//           <──────────────── returnConnection: kept for the next request, or closed <────┘
//
// A kept connection is checked before it carries its next request: one its application has closed
// meanwhile, or one holding bytes nobody asked for (late records of its last request, a protocol
// error with one line), is closed and the request takes another. Each request on a connection
// gets a request id other than the previous one's.
//
// A pipe pool's processes each listen on an endpoint of their own (a lane of capacity 1), so a
// connection always reaches a known process; a kept connection pins its process (the application
// loops on it), so a process the pool tells to stop has its idle connection closed at once and
// its busy one when the request ends. A TCP pool's one process and an endpoint the module starts
// no process for are one shared lane, of as many connections as the application says it serves
// (FCGI_MAX_CONNS, asked on the first connection; no answer: no bound).
//
// The bookkeeping is dispatch::Book under the dispatcher's slim lock; the pool's lock is never
// waited for on the request path (growth and top-up only try it). Lock order: poolLock,
// serversLock, then the dispatcher's lock.
//
// The dispatcher owns the connections and the queue; the pool owns the processes. The pool tells
// the dispatcher of its processes (admitProcess, retireProcess, releaseEndedProcess,
// closeIdleConnections, below) and hands it a PoolControl, through which alone the dispatcher asks
// the pool for anything: it knows neither the pool's record nor its header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "appmgr/dispatch_book.h"
#include "appmgr/pool_counters.h"
#include "appmgr/registry_values.h"
#include "os_win32/sync.h"
#include "os_win32/timed_io.h"
#include "upstream/lease.h"

// What the dispatcher keeps of one process of the pool: its lane, its endpoint, and the marks of
// its use. The pool's record of the process is one (it derives from this), linked from the pool
// and freed by it only once releaseEndedProcess says no request holds it.
// Room for the request a process serves, as noteRequestBegan keeps it.
inline constexpr size_t kServedRequestRoom = 256;

struct LaneProcess {
  // Its place in the dispatcher (a pipe pool's process: the one connection its endpoint serves).
  dispatch::Lane lane;
  // Its endpoint: a pipe pool's process has one of its own ("app1\1234.7"), a TCP pool's the bind path.
  char endpoint[260] = {};
  uint32_t processId = 0;              // set as it is admitted
  std::atomic<ProcessUse> use{ProcessUse::Free};
  std::atomic<uint32_t> requestsCarried{0};  // every request it took, for MaxRequests
  std::atomic<uint32_t> requestsServed{0};   // those whose answer was complete, for the status page
  // The request it serves now ("METHOD URI?QUERY", cut to fit) and since when (tick count); empty
  // while it serves none. Under the dispatcher's lock: a pipe pool's process serves one at a time.
  char serving[kServedRequestRoom] = {};
  uint64_t servingSinceMs = 0;
  // It has sent the first bytes of an answer: the crash-loop protection's proof that it works.
  std::atomic<bool> answered{false};
  // The tick count when a request was abandoned on it (its client had gone) before its answer was
  // complete; 0 again once it takes a connection.
  std::atomic<uint64_t> abandonedAtMs{0};
};

// What the dispatcher asks of its pool; the pool implements it. None of these waits for the
// pool's lock, and each may be called from any request thread.
class PoolControl {
 public:
  // Starts processes up to StartServers, when the pool's lock can be had at once.
  virtual void topUp() = 0;
  // Starts the pool's increment; false when another thread was changing the pool (nothing done).
  virtual bool grow() = 0;
  // The pool's processes that have not been reaped, running or ending.
  virtual uint32_t liveProcesses() const = 0;
  // The unload has reached the pool: nothing more is started, no connection kept.
  virtual bool stopping() const = 0;
  // Seconds until the pool starts processes again after failures in a row; 0 when it does not wait.
  virtual uint32_t retryAfterSeconds(uint64_t nowMs) const = 0;
  // Whether requests may go to the pool's shared endpoint (a TCP port, or the pipe of a program
  // started by other means); may top the pool up once.
  virtual bool mayUseSharedEndpoint() = 0;
  // A TCP pool a reload put in place of one on the same port, whose process cannot listen until
  // that one's have ended: its requests wait for it rather than fail.
  virtual bool waitsForPort() const = 0;
  virtual bool hasEnded(const LaneProcess& process) const = 0;
  // The end the module asks for, of a process a request holds, or of one known by its id (a TCP
  // pool's); the latter false when the pool has no such process.
  virtual void tellToStop(LaneProcess& process) = 0;
  virtual void endAfterGrace(LaneProcess& process) = 0;
  virtual bool tellToStop(uint32_t processId) = 0;
  virtual bool endAfterGrace(uint32_t processId) = 0;
  // The process `processId` of a TCP pool has answered a request.
  virtual void noteAnswered(uint32_t processId) = 0;

 protected:
  ~PoolControl() = default;
};

// What the dispatcher knows of its pool's configuration; fixed before the pool is in the table.
struct PoolFacts {
  const char* bindPath = "";
  registry::DispatchSettings settings;
  uint32_t startServers = 0;
  uint32_t maxServers = 0;
};

struct Dispatcher;
// Where the connections of an application on other machines come from, in place of processes of
// its own: its servers (appmgr/remote_servers.h). A dispatcher with a supply hands each of its
// requests' obtain, give-back and first answer to it, and stops it at the unload.
struct PoolLease;
enum class Obtained;
enum class Return;
class ConnectionSupply {
 public:
  virtual Obtained obtain(Dispatcher& dispatcher, PoolLease& lease, uint32_t& error, const os::WaitWatch* client) = 0;
  // The lease is one of the supply's (lease.onServers); it is empty afterwards.
  virtual void giveBack(PoolLease& lease, Return how) = 0;
  virtual void answerBegan(PoolLease& lease) = 0;
  virtual void stop() = 0;

 protected:
  ~ConnectionSupply() = default;
};

struct Dispatcher {
  PoolControl* pool = nullptr;
  ConnectionSupply* supply = nullptr;  // set for an application on other machines
  PoolCounters* counters = nullptr;
  PoolFacts facts;

  os::SlimLock lock;
  dispatch::Book book;
  // The one lane of a pool whose connections share one endpoint; unused by a pipe pool.
  dispatch::Lane sharedLane;
  bool sharesEndpoint = false;
  uint32_t sharedProcessId = 0;   // the process behind the shared lane, when the pool started it
  LaneProcess* sharedProcess = nullptr;    // its record, while it is in the pool
  uint32_t sharedRequests = 0;    // requests that process has carried
  bool capacityAsked = false;     // FCGI_GET_VALUES is on its way on some connection
  bool capacityKnown = false;
  // Kept connections found closed at their first reuse, in a row: an application that closes
  // after every answer is no longer kept open for (the requests would pay a failed write each).
  uint32_t closedAfterOne = 0;
  bool closesAfterEachAnswer = false;
};

// Sets up the dispatcher of a loaded application or a new instance, before it is in the table.
// `pool` and `counters` outlive it (they are of the same record).
void setUpDispatcher(Dispatcher& dispatcher, PoolControl& pool, PoolCounters& counters, const PoolFacts& facts);

// A request's use of a connection, from obtainConnection to returnConnection.
struct PoolLease {
  Dispatcher* dispatcher = nullptr;    // null: the bind path is no pool's, and is connected to directly
  dispatch::Connection* connection = nullptr;
  LaneProcess* process = nullptr;      // the pool process the connection reaches, when it is one
  uint32_t processId = 0;              // that process (or a TCP pool's), 0 when not known
  int fd = -1;
  uint16_t requestId = 1;              // the id of the request's records on this connection
  bool reused = false;                 // a kept connection that carried a request before
  bool keep = false;                   // ask the application to keep it open (FCGI_KEEP_CONN)
  bool askCapacity = false;            // ask the application what it serves at once (FCGI_GET_VALUES)
  registry::DispatchSettings settings; // the pool's, or the module-wide ones for a bind path of no pool
  // [servers] An application on other machines: the connection is one of its servers' (remote_servers.h).
  bool onServers = false;
  upstream::Lease remote;
  uint32_t retryAfterSeconds = 0;      // ServersUnavailable: when a server may be back
};

enum class Obtained {
  Connection,    // lease.fd is open
  Busy,          // every process stayed busy for QueueTimeout
  NoConnection,  // nothing could be connected to; `error` says why
  PoolWaits,     // the pool waits after failures in a row and has no process
  OutOfMemory,
  ClientGone,    // the request left the queue: `client` said its client has gone
  // [servers] No server of the application was up, or each one that was stayed at its cap, for
  // QueueTimeout; lease.retryAfterSeconds says when one may be back.
  ServersUnavailable,
};

// A connection for one request to the pool routing chose; waits, in arrival order, up to the
// pool's QueueTimeout while every process is busy, and asks `client` (when given) about once a
// second whether the request is still wanted. Without a pool (null) `bindPath` is connected to
// directly, one connection per request. `error` gets the system's error of the last connection
// attempt when nothing could be connected to.
Obtained obtainConnection(Dispatcher* dispatcher, const char* bindPath, void* impersonationToken, PoolLease& lease,
                          uint32_t& error, const os::WaitWatch* client = nullptr);

enum class Return {
  Keep,    // the request ended cleanly: the connection may carry the next one
  Close,   // the request failed or the application does not keep it: closed
  Stale,   // found closed before the request's answer began: the request goes again on another
  Hung,    // a time limit passed: closed, and the process told to stop, then ended
  // The client went away before the answer was complete: closed. A pipe pool's process that
  // takes no new connection for ActivityTimeout after it is presumed hung on that request.
  Abandoned,
};
// Gives the connection back; the lease is empty afterwards.
void returnConnection(PoolLease& lease, Return how);

// The application has sent the first bytes on a connection opened for this request.
void noteAnswerBegan(PoolLease& lease);

// The request the lease carries ("METHOD URI?QUERY"), shown with its process on the status page
// until the connection is given back; nothing for a connection to no process of a pipe pool.
void noteRequestBegan(PoolLease& lease, const char* request);
// The request's answer was complete: its process (a TCP pool's too) counts it as served.
void noteRequestServed(PoolLease& lease);

// What the application answered to FCGI_GET_VALUES (`answered`: it said FCGI_MAX_CONNS), or, with
// `completed`, that a response ended without an answer (no bound). Neither: ask again later.
void noteCapacityAnswer(PoolLease& lease, bool answered, uint32_t maxConnections, bool completed);

// Processes of a pool, as the pool starts, retires and reaps them (server_pool.cpp), under poolLock.
// A new process takes requests at once (its endpoint exists before it runs).
void admitProcess(Dispatcher& dispatcher, LaneProcess& process, uint32_t processId);
// A process told to stop: it takes no new request; its idle connection is closed now, a busy one
// when its request ends.
void retireProcess(Dispatcher& dispatcher, LaneProcess& process);
// Whether a process that has ended can be freed: false while a request still holds its connection
// (it is then retired, and freed by a later reap).
bool releaseEndedProcess(Dispatcher& dispatcher, LaneProcess& process);
// A request was abandoned on the process, and it has taken no connection for ActivityTimeout since.
bool abandonedAndSilent(const Dispatcher& dispatcher, const LaneProcess& process, uint64_t nowMs);
// Every idle connection of the pool, closed (the unload, before it signals the processes). At
// process end every connection, those of requests in flight included: their threads are gone.
void closeIdleConnections(Dispatcher& dispatcher, bool processEnding);

// From now on the pool side takes a dispatcher's lock only if it can within a bound, and goes on
// without it otherwise: at process end the system has ended every other thread, perhaps one that
// held it, and nothing else runs any more.
void beginProcessEndTeardown();
