// Faults end to end: nshttpd with fastcgi.dll, a pool of fault_app.exe processes, real clients.
// Every fault ends with the host still serving (a request with a unique query gets its own
// answer), the pool back to its size, and the server's handle count flat across repeated faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/process_watch.h"
#include "tests/support/endpoint_squatter.h"
#include "tests/support/test_support.h"
#include "tests/support/wait_until.h"

namespace {

using fcgitest::HttpConnection;
using fcgitest::HttpResponse;

// Handles (or descriptors) a server may gain over repeated faults without leaking: worker
// threads, Winsock and Wine's own bookkeeping come and go.
constexpr DWORD kHandleSlack = 40;

struct PoolShape {
  PoolShape() = default;
  PoolShape(uint32_t start, uint32_t max, std::string arguments = "", bool missing = false, int port = 0,
            int serverThreads = 0)
      : startServers(start), maxServers(max), args(std::move(arguments)), missingExecutable(missing), tcpPort(port),
        threads(serverThreads) {}

  uint32_t startServers = 2;
  uint32_t maxServers = 4;
  std::string args;
  bool missingExecutable = false;
  int tcpPort = 0;  // a TCP pool on this port (one process) instead of a pipe pool
  int threads = 0;  // the server's request threads, when not its default
  std::string program;  // the pool's executable, when not fault_app.exe
  // When not empty: also a template of fault_app.exe for this extension (a pool per script), with
  // the pool's StartServers and its own MaxServers.
  std::string templateExtension;
  uint32_t templateMaxServers = 4;
  std::vector<std::pair<std::string, uint32_t>> moduleValues;  // DWORD values of the FASTCGI key itself
};

// A TCP port nobody listens on right now.
int freePort() {
  static WSADATA wsa;
  static const bool started = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  if (!started) return 0;
  win::UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  int length = sizeof address;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

constexpr char kStatusUri[] = "/fcgi-status";

// A server whose "fault.fcgi" requests go to a pipe pool of fault_app.exe. The server's TEMP is
// a folder of the test's (so that spooled bodies left behind would show), FAULT_DIR another.
class FaultRig {
 public:
  explicit FaultRig(const PoolShape& shape = {}, std::string temp = {}) : shape_(shape) {
    docroot_.write("fault.fcgi", "");
    docroot_.makeDir("spool");
    docroot_.makeDir("marks");
    const std::string faultApp = fcgitest::programFolder() + "\\fault_app.exe";
    std::string app = shape.missingExecutable ? docroot_.file("no-such-app.exe")
                      : shape.program.empty() ? faultApp
                                              : shape.program;
    bindPath_ = shape.tcpPort ? "localhost:" + std::to_string(shape.tcpPort)
                              : "faults-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount());
    registry_.setString("fault.fcgi", "AppPath", app);
    registry_.setString("fault.fcgi", "BindPath", bindPath_);
    registry_.setDword("fault.fcgi", "StartServers", shape.startServers);
    registry_.setDword("fault.fcgi", "MaxServers", shape.maxServers);
    if (!shape.args.empty()) registry_.setString("fault.fcgi", "Args", shape.args);
    if (!shape.templateExtension.empty()) {
      registry_.setString(shape.templateExtension, "AppPath", faultApp);
      registry_.setDword(shape.templateExtension, "StartServers", shape.startServers);
      registry_.setDword(shape.templateExtension, "MaxServers", shape.templateMaxServers);
    }
    for (const auto& [name, value] : shape.moduleValues) registry_.setDword("", name, value);
    fcgitest::HostOptions options;
    options.docroot = docroot_.path();
    options.registryRoot = registry_.root();
    options.extraArgs = {"--status", kStatusUri};
    if (shape.threads) options.extraArgs.insert(options.extraArgs.end(), {"--threads", std::to_string(shape.threads)});
    options.environment = {"TEMP=" + (temp.empty() ? spool() : temp), "TMP=" + (temp.empty() ? spool() : temp),
                           "FAULT_DIR=" + marks()};
    server_ = std::make_unique<fcgitest::HostServer>(options);
  }

  fcgitest::HostServer& server() { return *server_; }
  int port() const { return server_->port(); }
  DWORD serverId() const { return ::GetProcessId(server_->process()); }
  // The server's handle count; where that is a stub (Wine), its process's file descriptors.
  DWORD handles() const {
    DWORD count = fcgitest::handleCount(server_->process());
    long descriptors = count ? -1 : fcgitest::hostDescriptorCount(registry_.root());
    return count ? count : descriptors > 0 ? static_cast<DWORD>(descriptors) : 0;
  }
  std::string spool() const { return docroot_.file("spool"); }
  std::string marks() const { return docroot_.file("marks"); }
  size_t children() const { return fcgitest::childProcesses(serverId()).size(); }
  size_t starts() const { return fcgitest::filesIn(marks(), "*.start").size(); }
  // Waits (bounded) until `count` processes have begun to run, and a moment for them to reach their
  // accept: with a time limit of a few seconds, a process still starting on a loaded machine would
  // pass for a hung one.
  ::testing::AssertionResult waitForStarts(size_t count) const {
    ::testing::AssertionResult started = fcgitest::waitUntil([&] { return starts() >= count; }, fcgitest::kGenerousWaitMs,
                                                             std::to_string(count) + " processes of the pool to start");
    ::Sleep(500);
    return started;
  }
  // Waits (bounded) for a mark "<prefix><process id>.pid" of a process that has reached its fault,
  // takes it away, and returns that process id (0 when none came); `count` tells how many such
  // marks there were.
  DWORD waitForMark(const std::string& prefix, size_t* count = nullptr) const {
    std::vector<std::string> found;
    const std::string pattern = prefix + "*.pid";
    fcgitest::pollUntil([&] { return !(found = fcgitest::filesIn(marks(), pattern.c_str())).empty(); },
                        fcgitest::kGenerousWaitMs);
    if (count) *count = found.size();
    if (found.empty()) return 0;
    ::DeleteFileA((marks() + "\\" + found[0]).c_str());
    return std::strtoul(found[0].c_str() + prefix.size(), nullptr, 10);
  }
  // Waits (bounded) until no process has begun to run for a second, as above.
  void waitForStartsToSettle() const {
    for (int waited = 0; waited < 30000; waited += 1000) {
      const size_t before = starts();
      ::Sleep(1000);
      if (starts() == before) break;
    }
  }
  // What each started process found it had inherited, one text per start.
  std::vector<std::string> inheritanceReports() const {
    std::vector<std::string> reports;
    for (const std::string& name : fcgitest::filesIn(marks(), "*.start"))
      reports.push_back(fcgitest::wholeFile(marks() + "\\" + name));
    return reports;
  }
  size_t marksNamed(const std::string& pattern) const { return fcgitest::filesIn(marks(), pattern.c_str()).size(); }
  // A figure of the status page's totals ("requests waiting", "failed, client gone"), -1 when the
  // page does not answer or has no such line.
  long statusFigure(const std::string& label) {
    const HttpResponse page = fcgitest::httpExchange(port(), fcgitest::getRequest(kStatusUri));
    const size_t at = page.status == 200 ? page.body.find("\n" + label + ": ") : std::string::npos;
    return at == std::string::npos ? -1 : std::strtol(page.body.c_str() + at + label.size() + 3, nullptr, 10);
  }
  const PoolShape& shape() const { return shape_; }
  const std::string& bindPath() const { return bindPath_; }
  bool addScript(const std::string& name) { return docroot_.write(name, ""); }

  // A good request, answered by its own query; a pool that is refilling may refuse it for a
  // while, so refusals (502) are retried within a generous bound.
  ::testing::AssertionResult serves() {
    const std::string query = "good-" + std::to_string(++requestNumber_);
    HttpResponse r;
    fcgitest::pollUntil(
        [&] {
          r = fcgitest::httpExchange(port(), fcgitest::getRequest("/fault.fcgi?" + query));
          return r.status != 502;
        },
        fcgitest::kGenerousWaitMs);
    if (r.status == 200 && r.body == "query=" + query + " body=0\n") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << r.status << ", raw: " << r.raw.substr(0, 300)
                                         << "\nserver: " << server_->stderrText();
  }

  // After a fault: serving, the pool back to its size, no spooled body left. The pool is topped up
  // after each connection: a process told to stop that was still ending when the last one was made
  // holds its place until a later request finds it gone, so the wait goes on making requests.
  void expectRecovered() {
    EXPECT_TRUE(serves());
    size_t children = 0;
    const auto backToSize = [&] {
      return (children = fcgitest::childProcesses(serverId()).size()) == shape_.startServers;
    };
    EXPECT_TRUE(fcgitest::pollUntil(
        [&] {
          if (backToSize()) return true;
          EXPECT_TRUE(serves());
          return backToSize();
        },
        fcgitest::kGenerousWaitMs))
        << children << " processes, not " << shape_.startServers;
    EXPECT_TRUE(fcgitest::filesIn(spool(), "*").empty());
  }

  void expectNoChildrenAfterStop() {
    DWORD id = serverId();
    EXPECT_EQ(server_->stop(), 0) << server_->stderrText();
    EXPECT_EQ(fcgitest::waitForChildCount(id, 0), 0u);
  }

 private:
  PoolShape shape_;
  std::string bindPath_;
  fcgitest::TempDir docroot_;
  fcgitest::PrivateRegistry registry_;
  std::unique_ptr<fcgitest::HostServer> server_;
  int requestNumber_ = 0;
};

#define ASSERT_RIG_UP(rig)                                                            \
  ASSERT_TRUE((rig).server().ok()) << (rig).server().error() << (rig).server().stderrText(); \
  ASSERT_TRUE((rig).serves()) << (rig).server().stderrText()

PoolShape withModuleValues(PoolShape shape, std::vector<std::pair<std::string, uint32_t>> values) {
  shape.moduleValues = std::move(values);
  return shape;
}

// How many times `needle` stands in `text`.
size_t linesHolding(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Runs `fault` `rounds` times, each followed by the recovery checks; the handle count after the
// first round is the reference for the last.
template <typename Fault>
void repeatFault(FaultRig& rig, int rounds, Fault fault) {
  DWORD reference = 0;
  for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fault();
    rig.expectRecovered();
    if (round == 0) reference = rig.handles();
  }
  std::printf("[ figures  ] server handles (under Wine: descriptors) after the first of %d rounds: %lu, after the last: %lu\n", rounds,
              static_cast<unsigned long>(reference), static_cast<unsigned long>(rig.handles()));
  EXPECT_LE(rig.handles(), reference + kHandleSlack) << "handles after the first round: " << reference;
}

// A body over MaxPostData (one too large to be held in memory, where no limit applies) is refused
// with 413 before any application is contacted, with one line each time; the pool serves the next
// request.
TEST(Faults, ABodyOverMaxPostDataGets413AndOneLine) {
  FaultRig rig(withModuleValues(PoolShape{1, 1}, {{"MaxPostData", 60000}}));
  ASSERT_RIG_UP(rig);
  for (int round = 0; round < 3; ++round) {
    HttpResponse r = fcgitest::httpExchange(
        rig.port(), "POST /fault.fcgi?large HTTP/1.1\r\nHost: x\r\nContent-Length: 60001\r\n\r\n" + std::string(60001, 'b'));
    EXPECT_EQ(r.status, 413) << r.raw;
    EXPECT_TRUE(rig.serves());
  }
  EXPECT_EQ(linesHolding(rig.server().stderrText(), "\"POST /fault.fcgi?large HTTP/1.1\" failed (body too large, 413): its "
                                                    "body of 60001 bytes is over MaxPostData (60000) "
                                                    "[request #"),
            3u)
      << rig.server().stderrText();
  EXPECT_EQ(linesHolding(rig.server().stderrText(), ", client 127.0.0.1, host x]"), 3u) << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

// --- the client vanishes -------------------------------------------------------------------

struct VanishingBody {
  const char* name;
  uint32_t announced;
  uint32_t sent;
};

class ClientVanishesInBody : public ::testing::TestWithParam<VanishingBody> {};

TEST_P(ClientVanishesInBody, TheRequestEndsAndNothingIsLeftBehind) {
  FaultRig rig;
  ASSERT_RIG_UP(rig);
  const VanishingBody& c = GetParam();
  repeatFault(rig, 20, [&] {
    HttpConnection client(rig.port());
    ASSERT_TRUE(client.send("POST /fault.fcgi?vanish HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(c.announced) + "\r\n\r\n" + std::string(c.sent, 'b')));
    ::Sleep(50);
    client.close();
  });
  rig.expectNoChildrenAfterStop();
}

// A client that stops sending its body, its connection left open, ends its request after the
// pool's ActivityTimeout: the request's worker is free again, and no application was contacted.
TEST(TimeLimits, AClientThatStopsSendingItsBodyEndsItsRequest) {
  FaultRig rig(withModuleValues(PoolShape{1, 1}, {{"ActivityTimeout", 2}}));
  ASSERT_TRUE(rig.waitForStarts(1));
  ASSERT_RIG_UP(rig);
  for (uint32_t announced : {40000u, 4u << 20}) {
    SCOPED_TRACE(announced);
    HttpConnection client(rig.port());
    ASSERT_TRUE(client.send("POST /fault.fcgi?stall HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(announced) +
                            "\r\n\r\n" + std::string(1000, 'b')));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closedByPeer());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::milliseconds(2000 + 15000));
    EXPECT_TRUE(rig.serves());
  }
  EXPECT_EQ(linesHolding(rig.server().stderrText(), "\"POST /fault.fcgi?stall HTTP/1.1\" failed (client gone, 408): the "
                                                    "client sent 1000 of the "),
            2u)
      << rig.server().stderrText();
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

INSTANTIATE_TEST_SUITE_P(Faults, ClientVanishesInBody,
                         ::testing::Values(VanishingBody{"InMemory", 40000, 1000},
                                           VanishingBody{"Spooled", 4 << 20, 200000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends `request` on a fresh connection, receives at least `bytes` bytes of the answer and
// closes the connection with the rest unread. Returns what was received.
std::string receiveSomeAndVanish(int port, const std::string& request, size_t bytes) {
  win::UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  std::string received;
  if (!s || ::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return received;
  if (::send(s.get(), request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size()))
    return received;
  DWORD limit = 20000;
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  char chunk[16384];
  int n;
  while (received.size() < bytes && (n = ::recv(s.get(), chunk, sizeof chunk, 0)) > 0) received.append(chunk, n);
  return received;
}

TEST(Faults, ClientVanishesInALargeResponse) {
  FaultRig rig(PoolShape{1, 1, "", false, 0, 0});
  ASSERT_RIG_UP(rig);
  repeatFault(rig, 4, [&] {
    std::string start = receiveSomeAndVanish(rig.port(), fcgitest::getRequest("/fault.fcgi?big=16777216"), 65536);
    EXPECT_EQ(start.substr(0, 15), "HTTP/1.1 200 OK") << start.substr(0, 200);
    EXPECT_GE(start.size(), 65536u);
  });
  rig.expectNoChildrenAfterStop();
}

// --- the application fails -----------------------------------------------------------------

TEST(Faults, ApplicationKilledInARequestGives502AndThePoolRefills) {
  FaultRig rig;
  ASSERT_RIG_UP(rig);
  repeatFault(rig, 4, [&] {
    HttpConnection client(rig.port());
    ASSERT_TRUE(client.send(fcgitest::getRequest("/fault.fcgi?hang")));
    size_t hung = 0;
    const DWORD pid = rig.waitForMark("hang-", &hung);
    ASSERT_EQ(hung, 1u);
    win::UniqueFile victim(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    ASSERT_TRUE(victim) << pid;
    ASSERT_TRUE(::TerminateProcess(victim.get(), 9));
    HttpResponse r;
    ASSERT_TRUE(client.readResponse(r)) << r.raw;
    EXPECT_EQ(r.status, 502);
  });
  rig.expectNoChildrenAfterStop();
}

struct BadOutput {
  const char* name;
  const char* query;
  bool headSent;  // the response had started: the client sees it break off
};

class ApplicationWritesBadRecords : public ::testing::TestWithParam<BadOutput> {};

TEST_P(ApplicationWritesBadRecords, TheRequestFailsAloneAndTheHostGoesOn) {
  FaultRig rig;
  ASSERT_RIG_UP(rig);
  const BadOutput& c = GetParam();
  repeatFault(rig, 30, [&] {
    HttpConnection client(rig.port());
    ASSERT_TRUE(client.send(fcgitest::getRequest(std::string("/fault.fcgi?") + c.query)));
    HttpResponse r;
    bool complete = client.readResponse(r);
    if (c.headSent) {
      EXPECT_EQ(r.status, 200) << r.raw;
      EXPECT_TRUE(!complete || r.closeDelimited) << r.raw;
      EXPECT_EQ(r.body.find("announced"), std::string::npos) << r.raw;
      EXPECT_TRUE(client.closedByPeer());
    } else {
      EXPECT_TRUE(complete);
      EXPECT_EQ(r.status, 502) << r.raw;
      EXPECT_EQ(r.body, "502 Bad Gateway\n");
    }
  });
  // Each failed request has its one line, with what the client got.
  EXPECT_EQ(linesHolding(rig.server().stderrText(), std::string("\"GET /fault.fcgi?") + c.query + " HTTP/1.1\" failed (other, " +
                                                        (c.headSent ? "response cut" : "502") + "): "),
            30u)
      << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

INSTANTIATE_TEST_SUITE_P(Faults, ApplicationWritesBadRecords,
                         ::testing::Values(BadOutput{"Garbage", "garbage", false},
                                           BadOutput{"LongerThanAnnounced", "overlong", false},
                                           BadOutput{"LongerThanAnnouncedAfterTheHead", "overlong-after-head", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record that never completes holds its request until the application's connection ends;
// the other processes of the pool serve meanwhile. The stalling process holds its broken record
// until the test releases it, however long the other request takes on a loaded machine.
TEST(Faults, ARecordNeverFinishedEndsWithTheConnectionAndBlocksNoOne) {
  FaultRig rig;
  ASSERT_RIG_UP(rig);
  repeatFault(rig, 2, [&] {
    auto stalled = std::async(std::launch::async, [&] {
      return fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?stall-until-released"));
    });
    const DWORD staller = rig.waitForMark("stall-");
    ASSERT_NE(staller, 0u) << rig.server().stderrText();
    EXPECT_TRUE(rig.serves());
    EXPECT_EQ(stalled.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the stalled request ended before its application did";
    win::UniqueHandle release(::OpenEventA(EVENT_MODIFY_STATE, FALSE, ("fcgi-fault-release-" + std::to_string(staller)).c_str()));
    ASSERT_TRUE(release) << "process " << staller << " holds no release event";
    ::SetEvent(release.get());
    ASSERT_EQ(stalled.wait_for(std::chrono::milliseconds(fcgitest::kGenerousWaitMs)), std::future_status::ready);
    EXPECT_EQ(stalled.get().status, 502);
  });
  rig.expectNoChildrenAfterStop();
}

// Every request thread of the server may connect to the one process of a TCP pool at once: none
// of those connections may be refused or reset by a full listen queue.
TEST(Faults, ABurstOnATcpPoolIsServedWhole) {
  const int tcpPort = freePort();
  ASSERT_NE(tcpPort, 0);
  FaultRig rig(PoolShape{1, 1, "", false, tcpPort, 48});
  ASSERT_RIG_UP(rig);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<HttpResponse>> burst;
    for (int i = 0; i < 40; ++i)
      burst.push_back(std::async(std::launch::async, [&rig, round, i] {
        return fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?burst-" + std::to_string(round) +
                                                                       "-" + std::to_string(i)));
      }));
    for (int i = 0; i < 40; ++i) {
      HttpResponse r = burst[i].get();
      EXPECT_EQ(r.status, 200) << r.raw.substr(0, 200);
      EXPECT_EQ(r.body, "query=burst-" + std::to_string(round) + "-" + std::to_string(i) + " body=0\n");
    }
  }
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

// --- the application cannot run ------------------------------------------------------------

TEST(Faults, MissingExecutableFailsEveryRequestCleanly) {
  FaultRig rig(PoolShape{2, 4, "", true, 0, 0});
  ASSERT_TRUE(rig.server().ok()) << rig.server().error() << rig.server().stderrText();
  DWORD reference = 0;
  for (int i = 0; i < 20; ++i) {
    HttpResponse r = fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?q=" + std::to_string(i)));
    EXPECT_EQ(r.status, 502) << r.raw;
    if (i == 0) reference = rig.handles();
  }
  EXPECT_LE(rig.handles(), reference + kHandleSlack);
  EXPECT_EQ(rig.children(), 0u);
  EXPECT_NE(rig.server().stderrText().find("no-such-app.exe is not executable"), std::string::npos)
      << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

TEST(Faults, ApplicationExitingAtOnceIsNotRestartedInALoop) {
  const PoolShape shape{2, 4, "exit-at-start", false, 0, 0};
  FaultRig rig(shape);
  ASSERT_TRUE(rig.server().ok()) << rig.server().error() << rig.server().stderrText();
  // Let the starts at load end (each process ends at once), then count only what requests cause.
  ASSERT_TRUE(fcgitest::waitUntil([&] { return rig.starts() >= shape.startServers && rig.children() == 0; },
                                  fcgitest::kGenerousWaitMs, "the processes started at load to end"));
  const size_t atLoad = rig.starts();
  const int requests = 20;
  DWORD reference = 0;
  for (int i = 0; i < requests; ++i) {
    HttpResponse r = fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?q=" + std::to_string(i)));
    EXPECT_TRUE(r.status == 502 || r.status == 503) << r.raw;  // 503 once the pool waits
    if (i == 0) reference = rig.handles();
  }
  // Only requests start processes here: once the last one's have ended, the count is whole.
  EXPECT_TRUE(fcgitest::waitUntil([&] { return rig.children() == 0; }, fcgitest::kGenerousWaitMs,
                                  "the processes the requests started to end"));
  const size_t byRequests = rig.starts() - atLoad;
  std::printf("[ figures  ] exit-at-start pool (StartServers %u, MaxServers %u): %zu starts at load, "
              "%zu for %d requests (%.2f per request)\n",
              shape.startServers, shape.maxServers, atLoad, byRequests, requests,
              static_cast<double>(byRequests) / requests);
  EXPECT_LE(byRequests, static_cast<size_t>(requests) * shape.maxServers);
  // Without requests nothing more is started: no start comes within a second and a half.
  const size_t idle = rig.starts();
  EXPECT_FALSE(fcgitest::pollUntil([&] { return rig.starts() != idle; }, 1500)) << "a start without a request";
  EXPECT_EQ(rig.starts(), idle);
  EXPECT_LE(rig.handles(), reference + kHandleSlack);
  rig.expectNoChildrenAfterStop();
}

// Requests from `clients` threads for `seconds`, a short pause between a thread's requests; the
// statuses seen, and the Retry-After values of the 503 answers.
struct Hammering {
  std::map<int, int> statuses;
  std::vector<int> retryAfter;
};

Hammering hammer(FaultRig& rig, int clients, int seconds) {
  Hammering result;
  std::mutex lock;
  std::vector<std::thread> threads;
  const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; ::GetTickCount64() < end; ++i) {
        HttpResponse r = fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?c" + std::to_string(c) +
                                                                                 "-" + std::to_string(i)));
        std::lock_guard<std::mutex> held(lock);
        ++result.statuses[r.status];
        if (r.status == 503) result.retryAfter.push_back(r.header("retry-after") ? std::atoi(r.header("retry-after")->c_str()) : -1);
        ::Sleep(20);
      }
    });
  for (auto& thread : threads) thread.join();
  return result;
}

// An application that ends at once is started again after pauses that double up to the longest
// wait (4 s here): a bounded number of starts, and 503 with Retry-After while the pool waits. A
// start takes seconds on a loaded machine, so every end within 30 s counts as rapid, and the test
// waits (boundedly) for the longest wait to be reached instead of assuming when it is.
TEST(Faults, CrashLoopingApplicationWaitsBetweenStartsAndAnswers503) {
  PoolShape shape{2, 4, "exit-at-start", false, 0, 0};
  shape.moduleValues = {{"MaxRestartDelay", 4}, {"RapidFailureTime", 30}};
  FaultRig rig(shape);
  ASSERT_TRUE(rig.server().ok()) << rig.server().error() << rig.server().stderrText();
  const std::string longestStep = "the last with exit code 2; no start for 4 s";
  const ULONGLONG began = ::GetTickCount64();
  Hammering early;
  while (rig.server().stderrText().find(longestStep) == std::string::npos && ::GetTickCount64() - began < 120000) {
    Hammering slice = hammer(rig, 8, 2);
    for (const auto& [status, count] : slice.statuses) early.statuses[status] += count;
  }
  const size_t beforeLate = rig.starts();
  Hammering late = hammer(rig, 8, 8);
  const size_t afterLate = rig.starts();
  const double elapsed = (::GetTickCount64() - began) / 1000.0;
  const std::string log = rig.server().stderrText();
  std::printf("[ figures  ] crash-looping pool, 8 clients for %.1f s: %zu starts (%zu in the last 8 s); "
              "503: %d, 502: %d\n",
              elapsed, afterLate, afterLate - beforeLate, early.statuses[503] + late.statuses[503],
              early.statuses[502] + late.statuses[502]);
  // One line per step of the wait, with the exit code and the bind path: 1 s, 2 s, then 4 s.
  const std::string step = "Pool [" + rig.bindPath() + "]: ";
  EXPECT_NE(log.find(step), std::string::npos) << log;
  EXPECT_NE(log.find("the last with exit code 2; no start for 1 s"), std::string::npos) << log;
  EXPECT_NE(log.find("the last with exit code 2; no start for 2 s"), std::string::npos) << log;
  ASSERT_NE(log.find(longestStep), std::string::npos) << log;
  EXPECT_EQ(log.find("no start for 8 s"), std::string::npos) << log;
  // Once at the longest wait, 8 s hold at most three starts of at most MaxServers processes each.
  EXPECT_LE(afterLate - beforeLate, 12u) << log;
  EXPECT_GT(late.statuses[503], 0);
  for (const auto& [status, count] : late.statuses) EXPECT_TRUE(status == 502 || status == 503) << status;
  for (int seconds : late.retryAfter) EXPECT_TRUE(seconds >= 1 && seconds <= 4) << seconds;
  // Every refused request has its one line, under its cause.
  EXPECT_EQ(linesHolding(log, "failed (crash-loop wait, 503): "), static_cast<size_t>(early.statuses[503] + late.statuses[503]));
  EXPECT_EQ(linesHolding(log, "failed (connect, 502)") + linesHolding(log, "failed (other, 502)"),
            static_cast<size_t>(early.statuses[502] + late.statuses[502]));
  EXPECT_GE(linesHolding(log, "] [" + rig.bindPath() + "] ended with exit code 2 after "), 5u) << log;
  rig.expectNoChildrenAfterStop();
}

// A TCP pool whose port another program holds (a real one here) sends it nothing: the pool is
// failed with one line per crash-loop wait (1 s, 2 s, 4 s...: a handful, not one per request), its
// requests get 503 with Retry-After, and once the port is free a probe binds it and serves.
TEST(Faults, ATcpPortHeldByAnotherProgramGetsNoRequest) {
  const int port = freePort();
  ASSERT_NE(port, 0);
  auto holder = std::make_unique<fcgitest::EndpointSquatter>("tcp", std::to_string(port));
  ASSERT_TRUE(holder->ready()) << holder->why();
  const ULONGLONG began = ::GetTickCount64();
  FaultRig rig(PoolShape{1, 1, "", false, port, 0});
  ASSERT_TRUE(rig.server().ok()) << rig.server().error() << rig.server().stderrText();
  const int requests = 20;
  for (int i = 0; i < requests; ++i) {
    HttpResponse r = fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?secret-" + std::to_string(i)));
    EXPECT_EQ(r.status, 503) << r.raw;
    const std::string* retryAfter = r.header("retry-after");
    ASSERT_NE(retryAfter, nullptr) << r.raw;
    EXPECT_GE(std::atoi(retryAfter->c_str()), 1) << r.raw;
  }
  const double seconds = (::GetTickCount64() - began) / 1000.0;
  EXPECT_EQ(holder->accepted(), 0u) << holder->reportText();
  const std::string log = rig.server().stderrText();
  const size_t lines = linesHolding(log, "]: another program holds the port; the pool is failed, its requests get 503");
  // Waits of 1, 2, 4, ... s: by `seconds` at most log2(seconds + 1) + 1 of them have begun.
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, static_cast<size_t>(std::log2(seconds + 1) + 1)) << seconds << " s\n" << log;
  EXPECT_EQ(linesHolding(log, "failed (crash-loop wait, 503)"), static_cast<size_t>(requests)) << log;
  EXPECT_EQ(rig.children(), 0u);
  // The port freed, the next start after the wait binds it.
  holder.reset();
  HttpResponse served;
  EXPECT_TRUE(fcgitest::waitUntil(
      [&] {
        served = fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?after"));
        return served.status == 200;
      },
      60000, 250))
      << served.raw << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

TEST(Faults, AProgramWhoseLibraryIsMissingIsReportedSo) {
  PoolShape shape{1, 1, "", false, 0, 0};
  shape.program = fcgitest::programFolder() + "\\missing_library_app.exe";
  FaultRig rig(shape);
  ASSERT_TRUE(rig.server().ok()) << rig.server().error() << rig.server().stderrText();
  const std::string expected = "] [" + rig.bindPath() +
                               "] ended with exit code 3221225781 (0xC0000135, a library the program needs was not "
                               "found) after ";
  // A request's top-up reaps the ended process at once; the monitor would within 10 s.
  int request = 0;
  EXPECT_TRUE(fcgitest::waitUntil(
      [&] {
        fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?q=" + std::to_string(++request)));
        return rig.server().stderrText().find(expected) != std::string::npos;
      },
      fcgitest::kGenerousWaitMs, "the line of the process that could not load its library"))
      << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

// Processes of several pools started at the same moment (the first requests of six scripts, each
// making a pool of its own) each hold their own endpoint, shutdown event and accept mutex, and
// nothing else of their parent's; every request is answered.
TEST(Faults, ConcurrentStartsOfPoolsKeepEachEndpointInItsOwnProcesses) {
  PoolShape shape{2, 4, "", false, 0, 0};
  shape.templateExtension = ".pool";
  FaultRig rig(shape);
  ASSERT_RIG_UP(rig);
  constexpr int kScripts = 6;
  for (int i = 0; i < kScripts; ++i) ASSERT_TRUE(rig.addScript("s" + std::to_string(i) + ".pool"));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<HttpResponse>> first;
    for (int i = 0; i < kScripts; ++i)
      first.push_back(std::async(std::launch::async, [&rig, i, round] {
        return fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/s" + std::to_string(i) + ".pool?r" +
                                                                       std::to_string(round)));
      }));
    for (int i = 0; i < kScripts; ++i) {
      HttpResponse r = first[i].get();
      EXPECT_EQ(r.status, 200) << r.raw.substr(0, 200);
      EXPECT_EQ(r.body, "query=r" + std::to_string(round) + " body=0\n");
    }
  }
  // A pool takes its first request as soon as one of its processes runs; the other may still be
  // writing its report.
  EXPECT_TRUE(rig.waitForStarts(2 + 2 * kScripts));
  const std::vector<std::string> reports = rig.inheritanceReports();
  EXPECT_GE(reports.size(), static_cast<size_t>(2 + 2 * kScripts));
  for (const std::string& report : reports) EXPECT_EQ(report, "inheritable=3 pipes=1 foreignPipes=0");
  rig.expectNoChildrenAfterStop();
}

// Every spelling of one script reaches the one pool made for its file.
TEST(Faults, TwelveSpellingsOfOneScriptStartOneProcess) {
  PoolShape shape{1, 1, "", false, 0, 0};
  shape.templateExtension = ".tpl";
  shape.templateMaxServers = 1;
  FaultRig rig(shape);
  ASSERT_RIG_UP(rig);
  ASSERT_TRUE(rig.addScript("dir/a.tpl"));
  const size_t before = rig.starts();
  const char* spellings[] = {"/dir/a.tpl",   "/dir/./a.tpl",       "//dir/a.tpl",    "/dir//a.tpl",
                             "/dir/A.TPL",   "/DIR/a.tpl",         "/Dir/A.Tpl",     "/./dir/a.tpl",
                             "/dir/a.tpl/x", "/dir/%41.tpl",       "/dir/./A.tpl/y", "/dir/a%2Etpl"};
  for (const char* spelling : spellings) {
    HttpResponse r = fcgitest::httpExchange(rig.port(), fcgitest::getRequest(std::string(spelling) + "?s"));
    EXPECT_EQ(r.status, 200) << spelling << ": " << r.raw.substr(0, 200) << rig.server().stderrText();
    // The process listens again a moment after its answer; a request before that finds its pipe
    // busy and waits a second for it.
    ::Sleep(100);
  }
  EXPECT_EQ(rig.starts() - before, 1u);
  rig.expectNoChildrenAfterStop();
}

// A server ended outright (no unload runs) takes its application processes with it.
TEST(Faults, ServerKilledOutrightLeavesNoChild) {
  FaultRig rig;
  ASSERT_RIG_UP(rig);
  std::vector<win::UniqueHandle> children;
  for (DWORD pid : fcgitest::childProcesses(rig.serverId()))
    children.emplace_back(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  ASSERT_EQ(children.size(), rig.shape().startServers);
  ASSERT_TRUE(::TerminateProcess(rig.server().process(), 9));
  for (const win::UniqueHandle& child : children) {
    ASSERT_TRUE(child);
    EXPECT_EQ(::WaitForSingleObject(child.get(), 20000), WAIT_OBJECT_0) << "a child outlived its server";
    ::TerminateProcess(child.get(), 1);  // one that did is not left running
  }
}

// More requests at once than the descriptor table's first 128 entries: each holds a connection
// to the one process of a TCP pool, which answers them one after another.
TEST(Faults, ConcurrentRequestsBeyond128Descriptors) {
  const int tcpPort = freePort();
  ASSERT_NE(tcpPort, 0);
  FaultRig rig(PoolShape{1, 1, "", false, tcpPort, 200});
  ASSERT_RIG_UP(rig);
  constexpr int kRequests = 180;
  std::vector<std::future<HttpResponse>> burst;
  for (int i = 0; i < kRequests; ++i)
    burst.push_back(std::async(std::launch::async, [&rig, i] {
      return fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?pause=10&n" + std::to_string(i)));
    }));
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    HttpResponse r = burst[i].get();
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 200);
    answered += r.body == "query=pause=10&n" + std::to_string(i) + " body=0\n";
  }
  EXPECT_EQ(answered, kRequests) << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

// --- time limits, abandoned requests, the queue, recycled processes --------------------------

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits (bounded) until the server's log holds `count` lines with `needle`.
::testing::AssertionResult logHolds(FaultRig& rig, const std::string& needle, size_t count = 1,
                                    int timeoutMs = fcgitest::kGenerousWaitMs) {
  return fcgitest::waitUntil([&] { return linesHolding(rig.server().stderrText(), needle) >= count; }, timeoutMs,
                             std::to_string(count) + " log lines holding \"" + needle + "\"");
}

// A process presumed hung is told to stop and gets a short grace before it is ended: one that
// ends on its shutdown event within it ends by itself (exit code 0), not killed (exit code 1).
TEST(TimeLimits, AHungProcessGetsAGraceToEndOnItsShutdownEvent) {
  FaultRig rig(withModuleValues(PoolShape{1, 2}, {{"ActivityTimeout", 2}}));
  ASSERT_TRUE(rig.waitForStarts(1));
  ASSERT_RIG_UP(rig);
  auto answer = std::async(std::launch::async, [&rig] {
    return fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?hang-until-told"));
  });
  std::vector<std::string> hung;
  ASSERT_TRUE(fcgitest::waitUntil([&] { return !(hung = fcgitest::filesIn(rig.marks(), "hang-*.pid")).empty(); }, 30000));
  const DWORD pid = std::strtoul(hung[0].c_str() + 5, nullptr, 10);
  win::UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  ASSERT_TRUE(process) << pid;
  EXPECT_EQ(answer.get().status, 504);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 0u) << "it was killed before it could end on its event";
  EXPECT_EQ(fcgitest::filesIn(rig.marks(), ("told-" + std::to_string(pid) + ".mark").c_str()).size(), 1u);
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

// An application that never answers: 504 within the time limit and a bound, its process presumed
// hung (told to stop, then ended) and replaced, and the pool's other process serving meanwhile.
TEST(TimeLimits, ANeverAnsweringApplicationGets504WithinItsTimeLimit) {
  FaultRig rig(withModuleValues(PoolShape{2, 2}, {{"ActivityTimeout", 2}}));
  ASSERT_TRUE(rig.waitForStarts(2));
  ASSERT_RIG_UP(rig);
  size_t replaced = 0;
  repeatFault(rig, 3, [&] {
    ASSERT_TRUE(rig.waitForStarts(2 + replaced));
    const auto start = Clock::now();
    auto hung = std::async(std::launch::async, [&] {
      return fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?hang"));
    });
    size_t marks = 0;
    const DWORD pid = rig.waitForMark("hang-", &marks);
    ASSERT_EQ(marks, 1u);
    EXPECT_TRUE(rig.serves()) << "the other process serves while one hangs";
    HttpResponse r = hung.get();
    const long long elapsed = msSince(start);
    EXPECT_EQ(r.status, 504) << r.raw;
    EXPECT_EQ(r.body, "504 Gateway Timeout\n");
    EXPECT_GE(elapsed, 1500);
    EXPECT_LT(elapsed, 2000 + 15000);
    win::UniqueFile process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    EXPECT_TRUE(!process || ::WaitForSingleObject(process.get(), 20000) == WAIT_OBJECT_0) << "the hung process ended";
    ++replaced;
  });
  const std::string log = rig.server().stderrText();
  EXPECT_EQ(linesHolding(log, "\"GET /fault.fcgi?hang HTTP/1.1\" failed (time limit, 504): the application took "
                              "nothing and sent nothing for 2 s (ActivityTimeout); its process ["),
            3u)
      << log;
  rig.expectNoChildrenAfterStop();
}

struct CutCase {
  const char* name;
  const char* query;
  std::vector<std::pair<std::string, uint32_t>> values;
  const char* logged;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class TimeLimitsAfterTheHead : public ::testing::TestWithParam<CutCase> {};

// A time limit that passes once the response has begun cuts it: the client sees it end early.
TEST_P(TimeLimitsAfterTheHead, CutsTheResponse) {
  const CutCase& c = GetParam();
  FaultRig rig(withModuleValues(PoolShape{1, 2}, c.values));
  ASSERT_TRUE(rig.waitForStarts(1));
  ASSERT_RIG_UP(rig);
  const auto start = Clock::now();
  HttpConnection client(rig.port());
  ASSERT_TRUE(client.send(fcgitest::getRequest(std::string("/fault.fcgi?") + c.query)));
  HttpResponse r;
  const bool complete = client.readResponse(r);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(!complete || r.closeDelimited) << r.raw;
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_LT(msSince(start), 2000 + 15000);
  EXPECT_TRUE(logHolds(rig, std::string("failed (time limit, response cut): ") + c.logged)) << rig.server().stderrText();
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TimeLimitsAfterTheHead,
    ::testing::Values(CutCase{"ActivityTimeout", "hang-after-head", {{"ActivityTimeout", 2}},
                              "the application took nothing and sent nothing for 2 s (ActivityTimeout)"},
                      CutCase{"RequestTimeout", "trickle=200", {{"RequestTimeout", 2}},
                              "the request took longer than 2 s (RequestTimeout)"}),
    [](const auto& info) { return std::string(info.param.name); });

// An application that answers before it reads its body: the module takes the answer while it
// writes the body, so neither side waits for the other. The whole answer reaches the client well
// within the time limit (20 s here, so that a hang fails fast), and the process serves the next
// request; one that ends its request without reading the body at all costs nothing either.
struct EarlyCase {
  const char* name;
  bool tcp;
  size_t body;
  unsigned long answer;
  bool unread;
};

void PrintTo(const EarlyCase& c, std::ostream* out) { *out << c.name; }

class TimeLimitsEarlyAnswer : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(TimeLimitsEarlyAnswer, ReachesTheClientWholeAndNothingHangs) {
  const EarlyCase& c = GetParam();
  const int tcpPort = c.tcp ? freePort() : 0;
  if (c.tcp) {
    ASSERT_NE(tcpPort, 0);
  }
  FaultRig rig(withModuleValues(PoolShape{1, 1, "", false, tcpPort}, {{"ActivityTimeout", 20}}));
  ASSERT_RIG_UP(rig);
  const std::string query = "early=" + std::to_string(c.answer) + (c.unread ? "&unread" : "");
  const std::string request = "POST /fault.fcgi?" + query + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(c.body) + "\r\n\r\n" + std::string(c.body, 'b');
  const auto start = Clock::now();
  const HttpResponse r = fcgitest::httpExchange(rig.port(), request);
  const long long elapsed = msSince(start);
  std::printf("[ figures  ] %s: an answer of %lu bytes to a body of %zu bytes took %lld ms\n", c.name, c.answer, c.body,
              elapsed);
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300) << rig.server().stderrText();
  ASSERT_EQ(r.body.size(), c.answer) << rig.server().stderrText();
  bool patterned = true;
  for (size_t i = 0; i < r.body.size() && patterned; ++i) patterned = r.body[i] == static_cast<char>('a' + i % 8192 % 26);
  EXPECT_TRUE(patterned);
  EXPECT_LT(elapsed, 15000) << "the exchange waited for the time limit";
  EXPECT_EQ(rig.server().stderrText().find("failed ("), std::string::npos) << rig.server().stderrText();
  EXPECT_TRUE(rig.serves());
  // The process that answered early serves the next request too, unless it was told to end.
  if (!c.unread) {
    EXPECT_EQ(rig.starts(), 1u);
  }
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TimeLimitsEarlyAnswer,
    ::testing::Values(EarlyCase{"PipeSmall", false, 20000, 8192, false},
                      EarlyCase{"PipeLarge", false, 20u << 20, 1u << 20, false},
                      EarlyCase{"TcpLarge", true, 20u << 20, 1u << 20, false},
                      EarlyCase{"TcpHuge", true, 20u << 20, 40u << 20, false},
                      EarlyCase{"PipeUnread", false, 20u << 20, 1u << 20, true},
                      EarlyCase{"TcpUnread", true, 20u << 20, 1u << 20, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeafCase {
  const char* name;
  const char* query;
  int status;
  const char* answer;
};

void PrintTo(const DeafCase& c, std::ostream* out) { *out << c.name; }

class TimeLimitsWhileSending : public ::testing::TestWithParam<DeafCase> {};

// An application that stops reading its body, before or after it began to answer: ActivityTimeout
// passes while the body is being written, the line says the application stopped reading it, and a
// response that had begun is cut.
TEST_P(TimeLimitsWhileSending, NamesABodyNoLongerRead) {
  const DeafCase& c = GetParam();
  constexpr size_t kBody = 1u << 20;
  FaultRig rig(withModuleValues(PoolShape{1, 2}, {{"ActivityTimeout", 2}}));
  ASSERT_TRUE(rig.waitForStarts(1));
  ASSERT_RIG_UP(rig);
  const auto start = Clock::now();
  const HttpResponse r = fcgitest::httpExchange(
      rig.port(), std::string("POST /fault.fcgi?") + c.query + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'd'));
  EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
  EXPECT_LT(msSince(start), 2000 + 15000);
  EXPECT_TRUE(logHolds(rig, std::string("\" failed (time limit, ") + c.answer +
                                "): the application stopped reading its body and sent nothing for 2 s "
                                "(ActivityTimeout); its process ["))
      << rig.server().stderrText();
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

INSTANTIATE_TEST_SUITE_P(Faults, TimeLimitsWhileSending,
                         ::testing::Values(DeafCase{"BeforeTheAnswer", "deaf", 504, "504"},
                                           DeafCase{"AfterTheHead", "early=100&deaf", 200, "response cut"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sixteen clients ask a never-answering application and leave at once: each request ends within
// about a second as its client's, so every one of the server's sixteen workers is free again soon
// after. A process left hung on an abandoned request takes no new connection: once ActivityTimeout
// has passed since, the next request that finds it so ends it, and the pool replaces it.
TEST(TimeLimits, SixteenAbandonedRequestsFreeTheirWorkers) {
  FaultRig rig(withModuleValues(PoolShape{2, 16, "", false, 0, 16}, {{"ActivityTimeout", 2}}));
  ASSERT_TRUE(rig.waitForStarts(2));
  ASSERT_RIG_UP(rig);
  for (int i = 0; i < 16; ++i) {
    HttpConnection client(rig.port());
    ASSERT_TRUE(client.send(fcgitest::getRequest("/fault.fcgi?hang&n=" + std::to_string(i))));
    client.close();
  }
  const auto start = Clock::now();
  EXPECT_TRUE(logHolds(rig, "\"GET /fault.fcgi?hang&n=", 16, 60000)) << rig.server().stderrText();
  std::printf("[ figures  ] 16 abandoned requests to a hung application: all workers free after %lld ms\n",
              msSince(start));
  EXPECT_EQ(linesHolding(rig.server().stderrText(), "failed (client gone): "), 16u) << rig.server().stderrText();
  const size_t hung = rig.marksNamed("hang-*.pid");
  EXPECT_GE(hung, 1u);
  // Every hung process is found and ended by the requests that come to its endpoint.
  EXPECT_TRUE(fcgitest::waitUntil(
      [&] {
        EXPECT_TRUE(rig.serves());
        return rig.statusFigure("killed") >= static_cast<long>(hung);
      },
      90000, 500))
      << "hung " << hung << ", killed " << rig.statusFigure("killed") << "\n" << rig.server().stderrText();
  rig.waitForStartsToSettle();
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

// A client that leaves in the middle of an endless answer ends the exchange at once: the process
// stops writing, is not replaced, and serves the next request.
TEST(Faults, AnEndlessAnswerToAVanishedClientStops) {
  FaultRig rig(PoolShape{1, 1});
  ASSERT_RIG_UP(rig);
  const size_t startsBefore = rig.starts();
  repeatFault(rig, 3, [&] {
    std::string start = receiveSomeAndVanish(rig.port(), fcgitest::getRequest("/fault.fcgi?endless"), 65536);
    EXPECT_EQ(start.substr(0, 15), "HTTP/1.1 200 OK") << start.substr(0, 200);
  });
  EXPECT_EQ(rig.starts(), startsBefore) << "the one process was freed, not replaced";
  EXPECT_EQ(linesHolding(rig.server().stderrText(), "\"GET /fault.fcgi?endless HTTP/1.1\" failed (client gone): "),
            3u)
      << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

// --- the client leaves while the module waits for the application ---------------------------

// Sixty-four clients leave while their application is silent: each exchange (or its wait in the
// queue) looks at its client once a second, so every worker is free again within seconds. Each
// request is aborted and counted once; the processes see their requests end and serve the next.
TEST(Faults, SixtyFourClientsThatLeaveASilentApplicationFreeEveryWorker) {
  constexpr int kClients = 64;
  FaultRig rig(PoolShape{4, 4, "", false, 0, kClients + 8});
  ASSERT_TRUE(rig.waitForStarts(4));
  ASSERT_RIG_UP(rig);
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(rig.port()));
    ASSERT_TRUE(clients.back()->send(fcgitest::getRequest("/fault.fcgi?silent&n=" + std::to_string(i))));
  }
  ASSERT_TRUE(fcgitest::waitUntil(
      [&] { return rig.marksNamed("silent-*.held") == 4 && rig.statusFigure("requests waiting") == kClients - 4; },
      60000))
      << "held " << rig.marksNamed("silent-*.held") << ", waiting " << rig.statusFigure("requests waiting");
  const auto start = Clock::now();
  clients.clear();
  EXPECT_TRUE(logHolds(rig, "\" failed (client gone): ", kClients, 30000)) << rig.server().stderrText();
  const long long freed = msSince(start);
  std::printf("[ figures  ] %d clients that left a silent application: every request ended after %lld ms\n", kClients,
              freed);
  EXPECT_LT(freed, 15000);
  EXPECT_EQ(rig.statusFigure("failed, client gone"), kClients);
  EXPECT_EQ(rig.statusFigure("requests waiting"), 0);
  EXPECT_TRUE(fcgitest::waitUntil([&] { return rig.marksNamed("silent-*.ended") == rig.marksNamed("silent-*.held"); }))
      << "each process saw its request end";
  const std::string log = rig.server().stderrText();
  EXPECT_EQ(linesHolding(log, "failed (client gone): "), static_cast<size_t>(kClients)) << log;
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

// A client that leaves once its large upload is with the module: the application, which reads the
// body slowly, sees it stop (an abort or the connection's end), not the whole of it.
TEST(Faults, TheUploadOfAClientThatLeftStops) {
  constexpr size_t kBody = 32u << 20;
  FaultRig rig(PoolShape{1, 1});
  ASSERT_RIG_UP(rig);
  {
    HttpConnection client(rig.port());
    ASSERT_TRUE(client.send("POST /fault.fcgi?slowread=20 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(kBody) + "\r\n\r\n"));
    ASSERT_TRUE(client.send(std::string(kBody, 'u')));
    // The application reads only once the whole body is with the module.
    ASSERT_TRUE(fcgitest::waitUntil([&] { return rig.marksNamed("slowread-*.start") == 1; }, 60000));
  }
  const auto start = Clock::now();
  ASSERT_TRUE(fcgitest::waitUntil([&] { return rig.marksNamed("slowread-*.got") == 1; }, 60000));
  std::printf("[ figures  ] the upload of a client that left stopped after %lld ms\n", msSince(start));
  const std::vector<std::string> got = fcgitest::filesIn(rig.marks(), "slowread-*.got");
  ASSERT_EQ(got.size(), 1u);
  const std::string report = fcgitest::wholeFile(rig.marks() + "\\" + got[0]);
  EXPECT_LT(std::strtoull(report.c_str(), nullptr, 10), kBody) << report;
  EXPECT_TRUE(logHolds(rig, "\"POST /fault.fcgi?slowread=20 HTTP/1.1\" failed (client gone): ")) << rig.server().stderrText();
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

// A request that waits in the queue of a busy pool leaves it when its client goes: it never takes
// the process, which stays with the request that holds it until that one's client goes too.
TEST(Faults, AQueuedRequestWhoseClientLeftTakesNoProcess) {
  FaultRig rig(withModuleValues(PoolShape{1, 1}, {{"QueueTimeout", 120}}));
  ASSERT_RIG_UP(rig);
  auto holder = std::make_unique<HttpConnection>(rig.port());
  ASSERT_TRUE(holder->send(fcgitest::getRequest("/fault.fcgi?silent&holder")));
  ASSERT_TRUE(fcgitest::waitUntil([&] { return rig.marksNamed("silent-*.held") == 1; }));
  {
    HttpConnection queued(rig.port());
    ASSERT_TRUE(queued.send(fcgitest::getRequest("/fault.fcgi?silent&queued")));
    ASSERT_TRUE(fcgitest::waitUntil([&] { return rig.statusFigure("requests waiting") == 1; }));
  }
  const auto start = Clock::now();
  EXPECT_TRUE(logHolds(rig, "\"GET /fault.fcgi?silent&queued HTTP/1.1\" failed (client gone): the client went away "
                            "while the request waited for a process of the pool"))
      << rig.server().stderrText();
  std::printf("[ figures  ] a queued request left the queue %lld ms after its client\n", msSince(start));
  EXPECT_EQ(rig.statusFigure("requests waiting"), 0);
  EXPECT_EQ(rig.marksNamed("silent-*.ended"), 0u) << "the holder still has the process";
  holder.reset();
  EXPECT_TRUE(fcgitest::waitUntil([&] { return rig.marksNamed("silent-*.ended") == 1; }));
  EXPECT_EQ(rig.marksNamed("silent-*.held"), 1u) << "the queued request never reached the application";
  EXPECT_TRUE(fcgitest::waitUntil([&] { return rig.statusFigure("failed, client gone") == 2; }))
      << rig.server().stderrText();
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

// On a TCP pool too (its one process serves one connection at a time): the request the silent
// application holds and the one queued behind it both end within seconds once their clients have
// gone, and the process serves the next request.
TEST(Faults, ClientsThatLeaveASilentTcpApplicationEndTheirRequests) {
  const int tcpPort = freePort();
  ASSERT_NE(tcpPort, 0);
  FaultRig rig(PoolShape{1, 1, "", false, tcpPort, 16});
  ASSERT_RIG_UP(rig);
  {
    HttpConnection held(rig.port());
    HttpConnection queued(rig.port());
    ASSERT_TRUE(held.send(fcgitest::getRequest("/fault.fcgi?silent&tcp-held")));
    ASSERT_TRUE(fcgitest::waitUntil([&] { return rig.marksNamed("silent-*.held") == 1; }));
    ASSERT_TRUE(queued.send(fcgitest::getRequest("/fault.fcgi?silent&tcp-queued")));
    ASSERT_TRUE(fcgitest::waitUntil([&] {
      return rig.statusFigure("requests waiting") + rig.statusFigure("connections busy") == 2;
    }));
  }
  const auto start = Clock::now();
  EXPECT_TRUE(logHolds(rig, "failed (client gone): ", 2, 30000)) << rig.server().stderrText();
  std::printf("[ figures  ] two requests to a silent TCP application ended %lld ms after their clients left\n",
              msSince(start));
  EXPECT_TRUE(fcgitest::waitUntil([&] { return rig.marksNamed("silent-*.ended") == rig.marksNamed("silent-*.held"); }));
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

// Requests from `clients` threads, `each` one after another; the statuses seen.
std::map<int, int> load(FaultRig& rig, int clients, int each, const std::string& query) {
  std::map<int, int> statuses;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; ++i) {
        const std::string q = query + "&c" + std::to_string(c) + "-" + std::to_string(i);
        HttpResponse r = fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?" + q));
        std::lock_guard<std::mutex> held(lock);
        ++statuses[r.status == 200 && r.body == "query=" + q + " body=0\n" ? 200 : r.status];
      }
    });
  for (auto& thread : threads) thread.join();
  return statuses;
}

// Processes told to stop after MaxRequests requests are replaced as they go, and no request fails.
TEST(Faults, MaxRequestsRecyclesProcessesWithoutAFailedRequest) {
  FaultRig rig(withModuleValues(PoolShape{2, 2}, {{"MaxRequests", 5}}));
  ASSERT_RIG_UP(rig);
  const size_t before = rig.starts();
  std::map<int, int> statuses = load(rig, 4, 25, "recycle");
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 100}}));
  const size_t started = rig.starts() - before;
  std::printf("[ figures  ] MaxRequests 5, 100 requests from 4 clients on 2 processes: %zu processes started\n",
              started);
  EXPECT_GE(started, 15u);
  EXPECT_EQ(rig.server().stderrText().find("failed ("), std::string::npos) << rig.server().stderrText();
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

// A process that ends on its own between two requests (as php-cgi does after 500) leaves its kept
// connection closed: the next request finds it so before any answer and is sent again elsewhere.
TEST(Faults, AProcessThatEndsBetweenRequestsCostsNoFailedRequest) {
  // Processes that end this soon after their start would make the pool wait, as for a crash.
  FaultRig rig(withModuleValues(PoolShape{1, 1}, {{"RapidFailures", 0}}));
  ASSERT_RIG_UP(rig);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    HttpResponse bye = fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?bye"));
    EXPECT_EQ(bye.status, 200) << bye.raw;
    if (round % 2) ::Sleep(300);  // gone for sure, or perhaps still ending
    EXPECT_TRUE(rig.serves());
  }
  EXPECT_EQ(rig.server().stderrText().find("failed ("), std::string::npos) << rig.server().stderrText();
  EXPECT_EQ(linesHolding(rig.server().stderrText(), "] ended with exit code 0 after "), 6u) << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

// More clients than processes wait for a free one in turn; none fails.
TEST(Faults, ABusyPoolQueuesItsRequestsInsteadOfFailingThem) {
  FaultRig rig(PoolShape{2, 2, "", false, 0, 32});
  ASSERT_RIG_UP(rig);
  const auto start = Clock::now();
  std::map<int, int> statuses = load(rig, 16, 4, "pause=100");
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 64}}));
  std::printf("[ figures  ] 64 requests of 100 ms from 16 clients on 2 processes: %lld ms\n", msSince(start));
  EXPECT_EQ(rig.server().stderrText().find("failed ("), std::string::npos) << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

// A request still waiting at QueueTimeout gets 503 with Retry-After; the one that held the process
// is served.
TEST(Faults, ARequestStillWaitingAtQueueTimeoutGets503) {
  FaultRig rig(withModuleValues(PoolShape{1, 1}, {{"QueueTimeout", 1}}));
  ASSERT_RIG_UP(rig);
  auto holder = std::async(std::launch::async, [&] {
    return fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?pause=8000&mark"));
  });
  ASSERT_NE(rig.waitForMark("mark-"), 0u) << "the first request never reached the process";
  const auto start = Clock::now();
  HttpResponse r = fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?queued"));
  EXPECT_EQ(r.status, 503) << r.raw;
  ASSERT_NE(r.header("retry-after"), nullptr) << r.raw;
  EXPECT_GE(std::atoi(r.header("retry-after")->c_str()), 1);
  EXPECT_GE(msSince(start), 700);
  EXPECT_LT(msSince(start), 1000 + 10000);
  EXPECT_EQ(holder.get().status, 200);
  EXPECT_NE(rig.server().stderrText().find("\"GET /fault.fcgi?queued HTTP/1.1\" failed (busy, 503): every process of "
                                           "the pool stayed busy for 1 s (QueueTimeout)"),
            std::string::npos)
      << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

// Our library's single-threaded echo on a TCP pool answers FCGI_MAX_CONNS 1: the module keeps one
// connection to it and queues the rest, so that no kept connection holds a new one in the port's
// queue. A burst is served well within the time limit, and so is a run of requests after it.
TEST(Faults, ASingleThreadedEchoOnATcpPoolServesBurstsOnKeptConnections) {
  const int tcpPort = freePort();
  ASSERT_NE(tcpPort, 0);
  PoolShape shape{1, 1, "", false, tcpPort, 32};
  shape.program = fcgitest::programFolder() + "\\echo.exe";
  shape.moduleValues = {{"ActivityTimeout", 20}};
  FaultRig rig(shape);
  ASSERT_TRUE(rig.server().ok()) << rig.server().error() << rig.server().stderrText();
  const auto start = Clock::now();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<HttpResponse>> burst;
    for (int i = 0; i < 16; ++i)
      burst.push_back(std::async(std::launch::async, [&rig, round, i] {
        return fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?raw&r" + std::to_string(round) +
                                                                       "-" + std::to_string(i)));
      }));
    for (auto& answer : burst) EXPECT_EQ(answer.get().status, 200);
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(fcgitest::httpExchange(rig.port(), fcgitest::getRequest("/fault.fcgi?raw")).status, 200);
  }
  EXPECT_LT(msSince(start), 20000) << "a connection waited in the port's queue for the time limit";
  EXPECT_EQ(rig.server().stderrText().find("failed ("), std::string::npos) << rig.server().stderrText();
  rig.expectNoChildrenAfterStop();
}

// --- the temporary folder is not writable --------------------------------------------------

TEST(Faults, MissingTemporaryFolderFailsLargeBodiesOnly) {
  fcgitest::TempDir elsewhere;
  FaultRig rig(PoolShape{}, elsewhere.file("no-such-folder"));
  ASSERT_RIG_UP(rig);
  auto post = [&](size_t size, const std::string& query) {
    return fcgitest::httpExchange(rig.port(), "POST /fault.fcgi?" + query + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                  std::to_string(size) + "\r\n\r\n" + std::string(size, 'p'));
  };
  DWORD reference = 0;
  for (int round = 0; round < 10; ++round) {
    HttpResponse large = post(100000, "large");
    EXPECT_EQ(large.status, 502) << large.raw.substr(0, 300);
    EXPECT_EQ(large.body.find("query="), std::string::npos);
    HttpResponse small = post(1000, "small-" + std::to_string(round));
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "query=small-" + std::to_string(round) + " body=1000\n");
    if (round == 0) reference = rig.handles();
  }
  EXPECT_LE(rig.handles(), reference + kHandleSlack);
  rig.expectRecovered();
  rig.expectNoChildrenAfterStop();
}

}  // namespace
