// A hostile application behind nshttpd: hostile_app.exe processes of a pool break the protocol
// on command (records after the end of an answer, another request's id, version 2, interleaved
// ids, a close after every answer, crashes), and every client still gets its own answer and
// nobody else's: each honest answer carries the token of its own request. Each fault is followed
// by another client's request to the same process (or to its replacement), which is served; the
// faulty one has its one line. A request that made its process end is sent again only when that
// is safe: a POST runs once, a GET at most twice, also on a warm pool of 8.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using fcgitest::HttpResponse;

std::string hostileAppPath() { return fcgitest::programFolder() + "\\hostile_app.exe"; }

// The pools the cases run on.
struct PoolKind {
  const char* name;
  uint32_t processes;    // StartServers and MaxServers
  bool keepConnections;
  const char* hostileMode;  // HOSTILE_MODE of the processes, or ""
  // Whether a request finds a kept connection: the processes close none after every answer.
  bool keeps() const { return keepConnections && *hostileMode == '\0'; }
};

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A server whose "hostile.fcgi" requests go to a pool of hostile_app.exe; the processes report
// their runs into a folder of the test's. Crash-loop protection is off: crashes are the point.
class HostileRig {
 public:
  explicit HostileRig(const PoolKind& kind) : kind_(kind) {
    ::SetEnvironmentVariableA("HOSTILE_DIR", folder_.path().c_str());
    ::SetEnvironmentVariableA("HOSTILE_MODE", kind.hostileMode);
    site_.docroot.write("hostile.fcgi", "");
    site_.registry.setString("hostile.fcgi", "AppPath", hostileAppPath());
    site_.registry.setString("hostile.fcgi", "BindPath", e2e::uniqueBindPath("hostile"));
    site_.registry.setDword("hostile.fcgi", "StartServers", kind.processes);
    site_.registry.setDword("hostile.fcgi", "MaxServers", kind.processes);
    site_.registry.setDword("hostile.fcgi", "KeepConnections", kind.keepConnections ? 1 : 0);
    site_.registry.setDword("hostile.fcgi", "QueueTimeout", 60);
    site_.registry.setDword("", "RapidFailures", 0);
  }

  bool start() { return site_.start({"--threads", "16"}); }
  std::string diagnostics() const { return site_.diagnostics(); }
  std::string errors() const { return site_.serverErrors(); }
  const PoolKind& kind() const { return kind_; }

  std::string newToken(const char* stem) { return std::string(stem) + "-" + std::to_string(++tokens_) + "x"; }

  HttpResponse send(const std::string& method, const std::string& token, const std::string& items = "") const {
    const std::string target = "/hostile.fcgi?token=" + token + (items.empty() ? "" : "&" + items);
    if (method == "POST") return site_.post(target, "body-of-" + token);
    return site_.get(target);
  }

  // How often the request of `token` was read whole by a process.
  size_t runsOf(const std::string& token) const {
    return occurrences(fcgitest::readFile(folder_.file("runs.txt")), token + " ");
  }
  bool lateRecordWritten(const std::string& token) const {
    return e2e::waitUntil([&] { return exists("late-" + token + ".done"); }, 20000);
  }
  void armCrashBeforeRead() { folder_.write("crash-before-read.arm", "armed"); }
  bool armTaken() const { return !exists("crash-before-read.arm"); }

  // Every process of the pool holds a kept connection: as many requests at once as it has
  // processes, each held a moment, so that each takes a process of its own.
  void warm() {
    std::vector<std::future<HttpResponse>> held;
    for (uint32_t i = 0; i < kind_.processes; ++i)
      held.push_back(std::async(std::launch::async, [this, token = newToken("warm")] {
        return send("GET", token, "pause=700");
      }));
    for (auto& response : held) EXPECT_EQ(response.get().status, 200);
  }

 private:
  PoolKind kind_;
  fcgitest::TempDir folder_;
  e2e::Site site_;
  int tokens_ = 0;

  bool exists(const std::string& name) const {
    return ::GetFileAttributesA(folder_.file(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
};

// What became of the faulty request. In every case it gets nothing of another request's.
enum class Fate {
  Served,      // its own answer, whole
  BadGateway,  // 502: nothing had reached the client
  Cut,         // its head went out, never its whole body
  Failed,      // failed after its whole answer was relayed: the client may see it whole
  ServedWhenKept,  // sent again, and served, when it came on a kept connection; else 502
};

struct HostileCase {
  const char* name;
  const char* items;     // the query's items beside the token
  bool armCrashBeforeRead;
  Fate getFate, postFate;
  const char* line;      // the faulty request's one line holds this (empty: no line)
  size_t mostGetRuns, mostPostRuns;
};

const HostileCase kCases[] = {
    // One write: the end-request record and more after it arrive in one read.
    {"RecordsAfterTheEnd", "mode=after-end", false, Fate::Failed, Fate::Failed, "bytes after the end of its answer", 1, 1},
    {"AnswerUnderAWrongIdThenTheRightOne", "mode=wrong-id-first", false, Fate::BadGateway, Fate::BadGateway,
     "broke the protocol: it sent a record of type 6 for request id", 1, 1},
    {"Version2", "mode=version2", false, Fate::BadGateway, Fate::BadGateway, "a record of version 2", 1, 1},
    {"InterleavedIds", "mode=interleaved", false, Fate::Cut, Fate::Cut,
     "broke the protocol: it sent a record of type 6 for request id", 1, 1},
    {"CloseAfterTheAnswer", "mode=close-after", false, Fate::Served, Fate::Served, "", 1, 1},
    // Resent once when safe (GET): its second run ends another process.
    {"CrashAfterReading", "mode=crash-after-read", false, Fate::BadGateway, Fate::BadGateway,
     "closed the connection before any byte of its answer", 2, 1},
    // The process ends having taken only a header: a GET goes again and is served; a POST may
    // have been carried out, as far as the module can tell.
    {"CrashBeforeReading", "", true, Fate::ServedWhenKept, Fate::BadGateway, "the request was not sent again", 1, 0},
};

class HostileApplication : public ::testing::TestWithParam<PoolKind> {};

// The answer is the request's own, whole, or nothing of any request: no other token, nothing
// sent under another id or after an answer's end.
void expectNothingForeign(const HttpResponse& r, const std::string& token) {
  EXPECT_EQ(r.raw.find("FOREIGN"), std::string::npos) << r.raw;
  EXPECT_EQ(r.raw.find("LEAK"), std::string::npos) << r.raw;
  const size_t at = r.body.find("token=");
  if (at != std::string::npos) {
    EXPECT_EQ(r.body.compare(at, 6 + token.size() + 1, "token=" + token + " "), 0) << r.raw;
  }
}

void expectServed(const HttpResponse& r, const std::string& token) {
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.compare(0, 6 + token.size() + 1, "token=" + token + " "), 0) << r.raw;
  expectNothingForeign(r, token);
}

// The fate on a pool that keeps (`kept`) its connections or not.
Fate fateOn(Fate fate, bool kept) {
  if (fate != Fate::ServedWhenKept) return fate;
  return kept ? Fate::Served : Fate::BadGateway;
}

void expectFate(Fate fate, const HttpResponse& r, const std::string& token) {
  expectNothingForeign(r, token);
  switch (fate) {
    case Fate::Served: expectServed(r, token); return;
    case Fate::BadGateway: EXPECT_EQ(r.status, 502) << r.raw; return;
    case Fate::Cut: EXPECT_EQ(r.body.find("token="), std::string::npos) << r.raw; return;
    case Fate::Failed:
    case Fate::ServedWhenKept: return;
  }
}

// The failure lines of the request with `token`.
size_t failureLines(const std::string& errors, const std::string& token) {
  size_t count = 0;
  for (size_t at = 0; at < errors.size();) {
    size_t end = errors.find('\n', at);
    if (end == std::string::npos) end = errors.size();
    const std::string line = errors.substr(at, end - at);
    if (line.find("token=" + token) != std::string::npos && line.find(" failed (") != std::string::npos) ++count;
    at = end + 1;
  }
  return count;
}

TEST_P(HostileApplication, EveryClientGetsItsOwnAnswerAndEveryFaultItsLine) {
  HostileRig rig(GetParam());
  ASSERT_TRUE(rig.start()) << rig.diagnostics();
  rig.warm();
  for (const HostileCase& c : kCases) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      const std::string token = rig.newToken(c.name);
      if (c.armCrashBeforeRead) rig.armCrashBeforeRead();
      const HttpResponse faulty = rig.send(method, token, c.items);
      const bool isGet = std::string(method) == "GET";
      const Fate fate = fateOn(isGet ? c.getFate : c.postFate, rig.kind().keeps());
      expectFate(fate, faulty, token);
      if (c.armCrashBeforeRead) {
        EXPECT_TRUE(rig.armTaken());
      }
      EXPECT_LE(rig.runsOf(token), isGet ? c.mostGetRuns : c.mostPostRuns);
      const bool failed = fate != Fate::Served;
      const std::string errors = rig.errors();
      EXPECT_EQ(failureLines(errors, token), failed ? 1u : 0u) << errors;
      if (failed && *c.line) {
        // Its one line says what the application did.
        EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
      }
      // Another client, on the same process or its replacement.
      const std::string next = rig.newToken("next");
      expectServed(rig.send(isGet ? "POST" : "GET", next), next);
      EXPECT_EQ(rig.runsOf(next), 1u);
    }
  }
  // Nothing failed but the faulty requests.
  const std::string errors = rig.errors();
  EXPECT_EQ(occurrences(errors, "next-"), 0u) << errors;
  EXPECT_EQ(occurrences(errors, "warm-"), 0u) << errors;
}

// A record of the last request that arrives after its answer, while its kept connection waits for
// the next request: the connection is closed with one line, and the next request is answered on
// another connection, with its own answer.
TEST_P(HostileApplication, ALateRecordOnAKeptConnectionIsNeverTheNextAnswer) {
  HostileRig rig(GetParam());
  ASSERT_TRUE(rig.start()) << rig.diagnostics();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string token = rig.newToken("late");
    expectServed(rig.send("GET", token, "mode=late-after-end"), token);
    ASSERT_TRUE(rig.lateRecordWritten(token));
    const std::string next = rig.newToken("next");
    expectServed(rig.send("POST", next), next);
  }
  const std::string errors = rig.errors();
  // Kept: each late record is found, before the next request, on the connection it came on.
  if (GetParam().keeps()) {
    EXPECT_EQ(occurrences(errors, "sent bytes after the end of its last answer"), 3u) << errors;
  }
  EXPECT_EQ(occurrences(errors, " failed ("), 0u) << errors;
}

INSTANTIATE_TEST_SUITE_P(Pools, HostileApplication,
                         ::testing::Values(PoolKind{"OneProcessKept", 1, true, ""},
                                           PoolKind{"EightProcessesKept", 8, true, ""},
                                           PoolKind{"OneProcessNotKept", 1, false, ""},
                                           PoolKind{"TwoProcessesClosingAfterEachAnswer", 2, true, "close-always"}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a warm pool of 8 (a kept connection to every process), a request that makes its process end
// is not handed to the next process to end that one too: a POST runs once, a GET at most twice.
TEST(HostileApplicationCrashes, ACrashingRequestRunsOnceAndAGetAtMostTwiceOnAWarmPool) {
  HostileRig rig(PoolKind{"Warm", 8, true, ""});
  ASSERT_TRUE(rig.start()) << rig.diagnostics();
  for (const char* method : {"POST", "GET", "POST", "GET"}) {
    SCOPED_TRACE(method);
    rig.warm();
    const std::string token = rig.newToken("crash");
    const HttpResponse r = rig.send(method, token, "mode=crash-after-read");
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_EQ(rig.runsOf(token), std::string(method) == "POST" ? 1u : 2u);
    EXPECT_EQ(failureLines(rig.errors(), token), 1u) << rig.errors();
  }
  // The other clients were not hurt.
  for (int i = 0; i < 8; ++i) {
    const std::string token = rig.newToken("after");
    expectServed(rig.send(i % 2 ? "GET" : "POST", token), token);
  }
}

// Clients at once, some of them faulty, on a pool of 4: nobody gets anybody else's answer.
TEST(HostileApplicationCrashes, ClientsAtOnceGetOnlyTheirOwnAnswers) {
  HostileRig rig(PoolKind{"Busy", 4, true, ""});
  ASSERT_TRUE(rig.start()) << rig.diagnostics();
  const char* modes[] = {"", "mode=after-end", "", "mode=wrong-id-first", "", "mode=interleaved", "",
                         "mode=close-after", "", "mode=version2", "", "mode=late-after-end"};
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int client = 0; client < 6; ++client)
    clients.emplace_back([&, client] {
      for (int i = 0; i < 12; ++i) {
        const char* items = modes[(client + i) % 12];
        const std::string token = "c" + std::to_string(client) + "-" + std::to_string(i) + "x";
        const HttpResponse r = rig.send(i % 3 ? "GET" : "POST", token, items);
        expectNothingForeign(r, token);
        if (*items == '\0' || std::string(items) == "mode=close-after") {
          // An honest answer: served, unless a late record of another request came on its connection.
          if (r.status == 200) ++served;
        }
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_GE(served.load(), 6 * 6 / 2) << rig.errors();
}

}  // namespace
