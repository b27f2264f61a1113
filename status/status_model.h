// The state of the module's pools at one moment, and the three pages made of it. Free of the
// platform: the collector (status_collector.h) fills a snapshot, the status page renders it.
//
//   Snapshot ── uptimeMs
//     ├─ applications: ApplicationStatus ─ name, kind, bind path, program, script,
//     │                  start/max servers, PoolCounters, last exit code, crash-loop wait,
//     │                  processes [firstProcess, firstProcess + processCount)
//     └─ processes:    ProcessStatus ─ id, up for, running | stopping | ended (exit code),
//                        ProcessCounters, the request it serves and for how long
//
//   status::renderStatus(snapshot, status::formatOfQuery(query), page)   text, JSON, HTML or OpenMetrics
//
// Every text that comes from the configuration is escaped for the page it goes into; a byte above
// 0x7F is read as Latin-1 in JSON and HTML (both pages are plain ASCII), and left as it is in text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/memory.h"
#include "upstream/server_figures.h"  // [servers]

namespace status {

// A growable array of plain records whose growth reports failure instead of throwing.
template <typename T>
class Rows {
  static_assert(std::is_trivially_copyable_v<T>, "rows are copied as bytes");

 public:
  [[nodiscard]] bool append(const T& row) noexcept { return bytes_.append(&row, sizeof row); }
  size_t size() const noexcept { return bytes_.size() / sizeof(T); }
  bool empty() const noexcept { return bytes_.empty(); }
  // The buffer's memory comes from operator new, aligned for any record.
  T* begin() noexcept { return reinterpret_cast<T*>(bytes_.data()); }
  T* end() noexcept { return begin() + size(); }
  const T* begin() const noexcept { return reinterpret_cast<const T*>(bytes_.data()); }
  const T* end() const noexcept { return begin() + size(); }
  T& operator[](size_t i) noexcept { return begin()[i]; }
  const T& operator[](size_t i) const noexcept { return begin()[i]; }

 private:
  base::ByteBuffer bytes_;
};

enum class PoolKind {
  Pipe,      // a configured pool on a named pipe
  Tcp,       // a configured pool on a TCP port (or a server started by other means)
  Template,  // no bind path: every script it matches gets an instance of its own
  Instance,  // the pool of one script, made from a template
};

// A pool's kind by its registry subkey's name and its bind path: no bind path is a template, no
// name a per-script instance, a port a TCP pool.
PoolKind kindOfPool(const char* name, const char* bindPath);

// What a pool counts; all zero where nothing counts it. Read without the pool's lock.
struct PoolCounters {
  uint64_t busy = 0;  // connections in use now
  uint64_t idle = 0;  // connections open and waiting now
  uint64_t waiting = 0;  // requests waiting now for a free process
  uint64_t requestsServed = 0;
  uint64_t requestsResent = 0;    // sent again after a kept connection was found closed
  uint64_t failedConnect = 0;     // no application answered on the endpoint
  uint64_t failedTimeLimit = 0;   // the application took too long
  uint64_t failedBusy = 0;        // every process was busy
  uint64_t failedClientGone = 0;  // the client went before the answer was sent
  uint64_t failedCrashLoopWait = 0;
  uint64_t failedTooLarge = 0;  // a body over MaxPostData
  uint64_t failedOther = 0;     // memory, a spool file, an answer that is not FastCGI
  uint64_t processesStarted = 0;
  uint64_t processesEnded = 0;    // every end, whoever caused it
  uint64_t endedOnTheirOwn = 0;
  uint64_t toldToStop = 0;
  uint64_t killed = 0;
  bool hasLastExitCode = false;  // the exit code of the last process that ended on its own
  uint32_t lastExitCode = 0;
};

struct ProcessCounters {
  uint64_t requestsServed = 0;
  bool busy = false;  // serving a connection now
};

enum class ProcessState {
  Running,
  Stopping,  // told to stop (or being ended by the module), still running
  Ended,     // ended, not yet taken out of the pool
};

// Room for the request a busy process serves ("METHOD URI", a query only marked); a page
// shows at most kShownRequestChars of it, cut with "...".
inline constexpr size_t kRequestRoom = 256;
inline constexpr size_t kShownRequestChars = 120;

struct ProcessStatus {
  uint32_t processId = 0;
  uint64_t upMs = 0;  // since its start
  ProcessState state = ProcessState::Running;
  uint32_t exitCode = 0;  // when Ended
  ProcessCounters counters;
  char request[kRequestRoom] = {};  // the request it serves; empty when none is known
  uint64_t requestMs = 0;           // for how long it has served it
};

struct ApplicationStatus {
  char name[32] = {};  // the registry subkey's name; empty for an instance
  PoolKind kind = PoolKind::Pipe;
  char bindPath[260] = {};
  char appPath[260] = {};
  char script[260] = {};  // an instance's script, when it is started with it
  uint32_t startServers = 0;
  uint32_t maxServers = 0;
  PoolCounters counters;
  uint64_t restartWaitMs = 0;  // what is left of a crash-loop wait in force; 0 without one
  bool hasFailed = false;       // some request of the pool has failed
  uint64_t lastFailureAgoMs = 0;  // how long ago the last one did
  size_t firstProcess = 0;     // its processes in Snapshot::processes
  size_t processCount = 0;
  size_t firstServer = 0;      // [servers] its servers on other machines in Snapshot::servers
  size_t serverCount = 0;
};

struct Snapshot {
  uint64_t uptimeMs = 0;  // since the module loaded
  Rows<ApplicationStatus> applications;
  Rows<ProcessStatus> processes;
  Rows<upstream::ServerFigures> servers;  // [servers]
};

// What the module as a whole counts: the sums of its applications'.
struct Totals {
  uint64_t applications = 0;  // configured ones and templates
  uint64_t instances = 0;
  uint64_t processesAlive = 0;
  PoolCounters counters;  // hasLastExitCode stays false
};
Totals totalsOf(const Snapshot& snapshot);

// Processes that still run (a stopping one included).
uint64_t aliveProcessesOf(const Snapshot& snapshot, const ApplicationStatus& application);

// A request of the last minute that failed makes a pool look failing.
inline constexpr uint64_t kRecentFailureMs = 60000;

// Why a pool needs looking at, in a few words ("crash-loop wait", "no process running", "requests
// failed in the last minute"), or null when it looks healthy. A template has no processes of its own
// and a server started by other means none of the module's: neither fails for want of a process.
const char* troubleOf(const Snapshot& snapshot, const ApplicationStatus& application);

enum class StatusFormat { Text, Json, Html, OpenMetrics };

// What the page's query asks for: the format, and for the HTML page a refresh every so many
// seconds ("html&refresh=5"; 0: none; at most kLongestRefreshSeconds).
struct PageRequest {
  StatusFormat format = StatusFormat::Text;
  uint32_t refreshSeconds = 0;
};
inline constexpr uint32_t kLongestRefreshSeconds = 3600;
PageRequest pageRequestOfQuery(const char* query);

// "json", "html" or "openmetrics" as an item of the query ("json", "x=1&html") selects that page;
// anything else, or no query, the text page.
StatusFormat formatOfQuery(const char* query);
// "text/plain", "application/json", "text/html; charset=utf-8", and OpenMetrics' own type.
const char* contentTypeOf(StatusFormat format);

// The page into `out` (replacing what it held); false when memory ran out.
[[nodiscard]] bool renderStatus(const Snapshot& snapshot, StatusFormat format, base::ByteBuffer& out);
[[nodiscard]] bool renderStatus(const Snapshot& snapshot, const PageRequest& request, base::ByteBuffer& out);

}  // namespace status
