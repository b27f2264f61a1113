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
// taken on the request path (growth and top-up only try it). Lock order: poolLock, serversLock,
// then the dispatcher's lock.
#pragma once

#include <cstdint>

#include "appmgr/dispatch_book.h"
#include "appmgr/pool_counters.h"
#include "appmgr/registry_values.h"
#include "os_win32/sync.h"
#include "os_win32/timed_io.h"
#include "upstream/lease.h"

struct Application;
struct ServerProcess;

struct Dispatcher {
  os::SlimLock lock;
  dispatch::Book book;
  // The one lane of a pool whose connections share one endpoint; unused by a pipe pool.
  dispatch::Lane sharedLane;
  bool sharesEndpoint = false;
  uint32_t sharedProcessId = 0;   // the process behind the shared lane, when the pool started it
  uint32_t sharedRequests = 0;    // requests that process has carried
  bool capacityAsked = false;     // FCGI_GET_VALUES is on its way on some connection
  bool capacityKnown = false;
  // Kept connections found closed at their first reuse, in a row: an application that closes
  // after every answer is no longer kept open for (the requests would pay a failed write each).
  uint32_t closedAfterOne = 0;
  bool closesAfterEachAnswer = false;
};

// Sets up the dispatcher of a loaded application or a new instance, before it is in the table.
void setUpDispatcher(Application& application);

// A request's use of a connection, from obtainConnection to returnConnection.
struct PoolLease {
  Application* application = nullptr;  // null: the bind path is no pool's, and is connected to directly
  dispatch::Connection* connection = nullptr;
  ServerProcess* process = nullptr;    // the pool process the connection reaches, when it is one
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

// A connection for one request to the pool of `bindPath`; waits, in arrival order, up to the
// pool's QueueTimeout while every process is busy, and asks `client` (when given) about once a
// second whether the request is still wanted. `error` gets the system's error of the last
// connection attempt when nothing could be connected to.
Obtained obtainConnection(const char* bindPath, void* impersonationToken, PoolLease& lease, uint32_t& error,
                          const os::WaitWatch* client = nullptr);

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

// What the application answered to FCGI_GET_VALUES (`answered`: it said FCGI_MAX_CONNS), or, with
// `completed`, that a response ended without an answer (no bound). Neither: ask again later.
void noteCapacityAnswer(PoolLease& lease, bool answered, uint32_t maxConnections, bool completed);

// Processes of a pool, as the pool starts, retires and reaps them (server_pool.cpp), under poolLock.
// A new process takes requests at once (its endpoint exists before it runs).
void admitProcess(Application& application, ServerProcess& process);
// A process told to stop: it takes no new request; its idle connection is closed now, a busy one
// when its request ends.
void retireProcess(Application& application, ServerProcess& process);
// Whether a process that has ended can be freed: false while a request still holds its connection
// (it is then retired, and freed by a later reap).
bool releaseEndedProcess(Application& application, ServerProcess& process);
// Every idle connection of the pool, closed (the unload, before it signals the processes). At
// process end every connection, those of requests in flight included: their threads are gone.
void closeIdleConnections(Application& application, bool processEnding);

// From now on the pool side takes a dispatcher's lock only if it can within a bound, and goes on
// without it otherwise: at process end the system has ended every other thread, perhaps one that
// held it, and nothing else runs any more.
void beginProcessEndTeardown();
