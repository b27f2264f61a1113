// Which of an application's servers a request goes to, and what each server's health is, as
// plain bookkeeping over a clock the caller passes in (milliseconds). The Windows side holds one
// Balancer per application under its lock and acts on what it says.
//
//            MaxFails failures within FailTimeout
//   Up ───────────────────────────────────────────> Down (since, cause) ── FailTimeout passed ──┐
//   ^                                                 ^                                           │
//   │ the probe answered, or a health check did        │ the probe failed                          v
//   └──────────────────────────────────────────── Probing (one request, or a health check) <────┘
//
// A request goes to the Up server with the fewest busy connections relative to its weight; servers
// that tie take turns in proportion to their weights. Backup servers take requests only while no
// other server is up. A server at its cap (MaxConnections, or the FCGI_MAX_CONNS it announced)
// takes none until one of its connections is free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upstream/server_line.h"

namespace upstream {

inline constexpr size_t kMostServers = 32;  // a request's tried servers are one bit each
inline constexpr size_t kAddressRoom = 64;  // "255.255.255.255:65535", or a name and a port

struct Settings {
  uint32_t maxConnections = 0;    // per server, busy and kept; 0: no bound of ours
  uint32_t maxFails = 1;          // failures within failTimeoutMs that take a server out; 0: never
  uint32_t failTimeoutMs = 10000;
  uint32_t healthIntervalMs = 0;  // 0: no active checks
};

// What went wrong with a server.
enum class Cause : uint8_t {
  Refused,          // nothing listens at its address
  ConnectTimedOut,  // no answer to the connect within ConnectTimeout
  ClosedEarly,      // the connection closed before any byte of the answer
  TimedOut,         // a time limit passed while it held a request
  HealthCheck,      // no answer to FCGI_GET_VALUES
  Other,            // the answer broke off or broke the protocol: the request failed, not the server
};
inline constexpr size_t kCauses = 6;
const char* causeText(Cause cause);   // "connect refused", ...
const char* causeName(Cause cause);   // "refused", "connect_timeout", ... (for figures)

enum class State : uint8_t { Up, Down, Probing };
const char* stateName(State state);   // "up", "down", "probing"

// Answer times of the last minute, in six buckets of ten seconds.
class AnswerTimes {
 public:
  void add(uint64_t nowMs, uint32_t answerMs);
  struct Summary {
    uint32_t count = 0;
    uint32_t meanMs = 0;
    uint32_t slowestMs = 0;
  };
  Summary lastMinute(uint64_t nowMs) const;

 private:
  static constexpr uint32_t kBucketMs = 10000;
  static constexpr size_t kBuckets = 6;
  struct Bucket {
    uint64_t slot = UINT64_MAX;
    uint32_t count = 0;
    uint64_t sumMs = 0;
    uint32_t slowestMs = 0;
  };
  Bucket buckets_[kBuckets];
};

struct Server {
  char address[kAddressRoom] = {};  // the numeric address connected to: "10.0.0.7:9000"
  char line[kAddressRoom] = {};     // as configured: "web1.example:9000"
  uint32_t weight = 1;
  bool backup = false;

  State state = State::Up;
  Cause downCause = Cause::Refused;
  uint64_t downSinceMs = 0;
  uint64_t retryAtMs = 0;       // Down: when a probe may go
  bool probeBusy = false;       // Probing: the probe request is out
  uint32_t recentFails = 0;     // failures since firstFailMs
  uint64_t firstFailMs = 0;
  uint32_t announcedMax = 0;    // FCGI_MAX_CONNS from its health answer; 0: not said

  uint32_t busy = 0;
  uint32_t idle = 0;            // kept connections, as the Windows side counts them
  int64_t currentWeight = 0;    // its place in the weighted turns

  uint64_t requests = 0;        // requests it answered
  uint64_t failures[kCauses] = {};
  AnswerTimes times;
};

// A change of a server's state, for its one log line.
struct Change {
  bool happened = false;
  State from = State::Up;
  State to = State::Up;
  Cause cause = Cause::Refused;
  uint32_t fails = 0;           // to Down: the failures that took it out
  uint64_t downForMs = 0;       // to Up: how long it was out
};

// Why no server was picked.
enum class Refusal { None, NoneUp, AllBusy };

// What a request's connection came to.
struct Ending {
  bool answered = false;        // its answer came (the request was served by this server)
  bool failed = false;          // the server failed it; `cause` says how
  Cause cause = Cause::Other;
  uint32_t answerMs = 0;
  bool wasProbe = false;
};

class Balancer {
 public:
  explicit Balancer(const Settings& settings) : settings_(settings) {}

  // False when kMostServers are there already.
  bool add(const ServerLine& line, const char* address);
  size_t count() const { return count_; }
  const Server& server(size_t index) const { return servers_[index]; }
  Server& server(size_t index) { return servers_[index]; }
  const Settings& settings() const { return settings_; }

  // The server for a request that has not tried those in `tried` (bit i: server i), its busy
  // count raised; -1 when none may take it now (`refusal` says why). `probe` tells that the
  // request is the single one that probes a server back from Down; `change` its move to Probing.
  int pick(uint64_t nowMs, uint32_t tried, Refusal& refusal, bool& probe, Change& change);

  // The request on server `index` is over (its busy count lowered); the change its end made.
  Change finish(size_t index, const Ending& ending, uint64_t nowMs);

  // A health check's verdict on server `index`: answered (with FCGI_MAX_CONNS, 0 when not said) or
  // not. A Down server comes back only once its FailTimeout has passed.
  Change healthAnswer(size_t index, bool answered, uint32_t maxConnections, uint64_t nowMs);

  // Whether server `index` may keep one more idle connection (its cap leaves room).
  bool mayKeep(size_t index) const;
  // The bound on server `index`'s connections; 0 when there is none.
  uint32_t capOf(size_t index) const;

  // Seconds until a Down server may be probed, at least 1: what a client told to come back waits.
  uint32_t retryAfterSeconds(uint64_t nowMs) const;
  bool anyUp() const;

 private:
  bool isDue(const Server& server, uint64_t nowMs) const;
  bool hasRoom(size_t index) const;
  int pickAmong(bool backup, uint64_t nowMs, uint32_t tried, bool& anyUp);
  int dueProbe(bool backup, uint64_t nowMs, uint32_t tried) const;
  Change failed(Server& server, Cause cause, bool wasProbe, uint64_t nowMs);
  Change markUp(Server& server, uint64_t nowMs);
  Change markDown(Server& server, Cause cause, uint64_t nowMs);

  Settings settings_;
  Server servers_[kMostServers];
  size_t count_ = 0;
};

// The log line of a change of server `server` of application `application`: "Server [..] of
// application [..] is down: ...". Room of 256 bytes is enough.
void describeChange(const Server& server, const Change& change, const Settings& settings, const char* application,
                    char* out, size_t room);

}  // namespace upstream
