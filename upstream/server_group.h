// One application's servers on other machines, as the request threads and the health check
// thread share them: the Balancer under a slim lock, each server's kept connections, the wait of
// requests while no server may take them.
//
//   request ──obtain──> pick a server ── a kept connection of it, looked at first ──┐
//                         │              else connect (ConnectTimeout) ─────────────┤──> the exchange
//                         │              refused or timed out: the next server ─────┘        │
//                         └─ none up, or all at their cap: wait up to QueueTimeout            │
//           <──────────── giveBack: kept for the server's next request, or closed <───────────┘
//   health thread: every HealthInterval, FCGI_GET_VALUES on a fresh connection to each server
//
// A connection is kept only after a request ended cleanly on it, and only while its server is up;
// any other end closes it. No header of this folder includes the platform's.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "upstream/balancer.h"
#include "upstream/fresh_waits.h"
#include "upstream/lease.h"
#include "upstream/server_figures.h"
#include "os_win32/sync.h"
#include "os_win32/thread.h"
#include "os_win32/timed_io.h"

namespace upstream {

struct GroupSettings {
  Settings balance;
  uint32_t connectTimeoutMs = 5000;  // 0: as long as the system waits
  uint32_t queueTimeoutMs = 30000;
  bool keepConnections = true;
};

enum class Got {
  Connection,
  NoServerUp,    // no server came up within QueueTimeout
  AllBusy,       // every server that is up stayed at its cap for QueueTimeout
  NoConnection,  // every server was tried and none took the connection; `error` has the last one's
  ClientGone,
  Stopping,      // the module is being unloaded
};

enum class Given { Keep, Close, Stale, Hung, Abandoned };

// Each line that was left out when the group was made, for the load's log or the check.
class LoadListener {
 public:
  virtual ~LoadListener() = default;
  virtual void malformedLine(std::string_view line, const char* why) = 0;
  virtual void unknownHost(const char* host, uint32_t error) = 0;
  virtual void tooManyServers(std::string_view line) = 0;
};

// One health check of the server at `address` ("10.0.0.7:9000"): FCGI_GET_VALUES on a fresh
// connection, answered within `limitMs` (the connect's time included in each step's own limit).
struct HealthVerdict {
  bool answered = false;
  uint32_t maxConnections = 0;  // FCGI_MAX_CONNS as answered; 0 when not said
};
HealthVerdict checkHealthOf(const char* address, uint32_t limitMs);

class Group {
 public:
  // The servers of `multiString` (a Servers value), each name resolved now: a name with several
  // addresses gives one server each. Null when memory or the system's objects ran out.
  static std::unique_ptr<Group> make(const char* application, std::string_view multiString,
                                     const GroupSettings& settings, LoadListener& listener);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  size_t serverCount() const { return balancer_.count(); }
  const char* application() const { return application_; }
  const GroupSettings& settings() const { return settings_; }

  // Starts the health check thread when HealthInterval asks for one; false when none could start.
  bool startHealthChecks();
  // The unload: no new connection, the health thread ended (waited for up to `healthWaitMs`),
  // every kept one closed. False when the health thread is still in a check: the group must then
  // not be freed (it is left to the process's end).
  static constexpr uint32_t kHealthJoinMs = 10000;
  bool stop(uint32_t healthWaitMs = kHealthJoinMs);

  // A connection for one request, on `lease` (whose `tried` servers are not tried again).
  Got obtain(Lease& lease, uint32_t& error, const os::WaitWatch* client);
  void answerBegan(Lease& lease);
  void stopWaiting(Lease& lease);  // under the lock
  // Gives the connection back; the lease keeps only its `tried` servers.
  void giveBack(Lease& lease, Given how);
  uint32_t retryAfterSeconds();
  // Each server's figures, read under the lock.
  void figures(GroupFigures& out);

 private:
  struct Kept {
    int fd = -1;
    uint16_t lastRequestId = 0;
    Kept* next = nullptr;
  };

  Group(const char* application, const GroupSettings& settings);
  bool addLine(const ServerLine& line, std::string_view text, LoadListener& listener);
  static void healthLoop(void* group);
  void checkServer(size_t index);
  Kept* takeKept(size_t index);
  Kept* takeAllKept(size_t index);
  // The kept connections of a server that went down are reset: it may take no orderly close.
  enum class Closing { Orderly, Reset };
  void closeChain(Kept* chain, Closing how);
  void logChange(size_t index, const Change& change);
  Got waitForRoom(Refusal refusal, os::Deadline& queue, os::PacedWatch& client, const Lease& lease);
  bool connectTo(size_t index, Lease& lease, uint32_t& error);

  char application_[32] = {};
  GroupSettings settings_;
  os::SlimLock lock_;
  Balancer balancer_;
  Kept* kept_[kMostServers] = {};
  FreshWaits fresh_[kMostServers];  // fresh connections busy and not yet answered
  os::Signal stop_;
  os::Thread health_;
};

}  // namespace upstream
