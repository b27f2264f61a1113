// The dispatcher with real child processes: every process of a pipe pool on an endpoint of its
// own, connections kept between requests and counted, and a process told to stop losing its kept
// connection (without which it would never see its shutdown event).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "appmgr/dispatcher.h"
#include "appmgr/manager_lifecycle.h"
#include "os_win32/bind_path.h"
#include "os_win32/os_fcgi.h"
#include "tests/appmgr/test_support.h"
#include "tests/exchange/host_call.h"
#include "tests/support/endpoint_squatter.h"

extern "C" int FCGIServiceHandler(pblock*, Session*, Request*);

using namespace appmgr_test;

namespace {

class Dispatch : public ::testing::Test {
 protected:
  void TearDown() override { stopApplicationManager(); }

  void configure(const std::string& program, uint32_t startServers, uint32_t maxServers = 0) {
    HKEY key = registry.app("dispatch.fcgi");
    setText(key, "AppPath", program);
    setText(key, "BindPath", bindPath);
    setDword(key, "StartServers", startServers);
    setDword(key, "MaxServers", maxServers ? maxServers : startServers);
  }
  void start() {
    startApplicationManager();
    registry.endRedirection();
    ASSERT_NE(currentManager(), nullptr);
  }
  Application& pool() { return *findByBindPath(*currentManager(), bindPath.c_str()); }

  // One request through the module's entry, as the host makes it; what the client received.
  std::string serve(const std::string& query) {
    testing_host::HostCall call;
    call.reqpb("method", "GET");
    call.reqpb("uri", "/dispatch.fcgi");
    call.reqpb("query", query.c_str());
    call.reqpb("protocol", "HTTP/1.1");
    call.var("path", "Z:\\docs\\dispatch.fcgi");
    call.startReadingClient();
    int result = FCGIServiceHandler(nullptr, call.session, call.request);
    return (result == REQ_PROCEED ? "" : "EXIT ") + call.finish(result);
  }

  PrivateRegistry registry;
  PidFolder pids;
  std::string bindPath = uniqueName("dispatch");
};

// A connection to one process's endpoint reaches that process; the bind path itself names no pipe
// any more, so a second server configured alike has processes of its own. pool_child, an
// application of no library, accepts on its standard input whatever that pipe is called.
TEST_F(Dispatch, EachProcessListensOnAnEndpointOfItsOwn) {
  configure(childPath(), 3);
  start();
  std::set<std::string> endpoints;
  for (const ServerProcess& server : pool().servers) {
    const std::string endpoint = server.endpoint;
    EXPECT_EQ(endpoint.rfind(bindPath + "\\" + std::to_string(GetCurrentProcessId()) + ".", 0), 0u) << endpoint;
    endpoints.insert(endpoint);
    std::string name = endpoint;
    int fd = OS_FcgiConnect(name.data());
    ASSERT_GE(fd, 0) << endpoint;
    char request[8] = {1, 1, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(OS_Write(fd, request, sizeof request), 8);
    unsigned char answer[16] = {};
    int got = 0;
    for (int n; got < 16 && (n = OS_Read(fd, reinterpret_cast<char*>(answer) + got, 16 - got)) > 0;) got += n;
    EXPECT_EQ(got, 16);
    EXPECT_EQ(answer[1], 3) << "an end-request record from " << endpoint;
    OS_Close(fd);
  }
  EXPECT_EQ(endpoints.size(), 3u);
  std::string shared = bindPath;
  EXPECT_LT(OS_FcgiConnect(shared.data()), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(pids.waitForReports(3));
  for (DWORD pid : pids.pids()) EXPECT_EQ(pids.handlesOf(pid), "inheritable=3 pipes=1 foreignPipes=0") << pid;
}

// echo.exe (our library) keeps the connection the module asks it to keep: one process carries the
// requests one after another on one connection, and the pool's figures say so.
TEST_F(Dispatch, RequestsOneAfterAnotherShareOneKeptConnection) {
  configure(binFolder() + "\\echo.exe", 2);
  start();
  const PoolCounters& counters = pool().counters;
  for (int i = 0; i < 5; ++i) {
    std::string page = serve("n=" + std::to_string(i));
    EXPECT_NE(page.find("QUERY_STRING=n=" + std::to_string(i)), std::string::npos) << page;
    EXPECT_EQ(counters.idleConnections.load(), 1u);
    EXPECT_EQ(counters.busyConnections.load(), 0u);
  }
  EXPECT_EQ(counters.requestsServed.load(), 5u);
  EXPECT_EQ(counters.processesStarted.load(), 2u);
  std::vector<uint32_t> carried;
  std::vector<ProcessUse> uses;
  for (const ServerProcess& server : pool().servers) {
    carried.push_back(server.requestsCarried.load());
    uses.push_back(server.use.load());
  }
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ(std::count(uses.begin(), uses.end(), ProcessUse::Idle), 1);
  EXPECT_EQ(std::count(uses.begin(), uses.end(), ProcessUse::Free), 1);
}

// A process that holds an idle kept connection loops on it; told to stop, it loses the connection
// and ends on its event, and the pool counts it.
TEST_F(Dispatch, AProcessToldToStopLosesItsKeptConnectionAndEnds) {
  configure(binFolder() + "\\echo.exe", 1);
  start();
  EXPECT_NE(serve("first").find("QUERY_STRING=first"), std::string::npos);
  ASSERT_EQ(pool().counters.idleConnections.load(), 1u);
  const uint32_t pid = pool().servers.first()->process.id();
  ASSERT_TRUE(stopPoolProcess(bindPath.c_str(), pid));
  EXPECT_EQ(pool().counters.idleConnections.load(), 0u);
  DWORD exitCode = 99;
  EXPECT_TRUE(waitForProcessEnd(pid, 20000, &exitCode));
  EXPECT_EQ(exitCode, 0u) << "it ended on its shutdown event";
  EXPECT_EQ(pool().counters.processesToldToStop.load(), 1u);
  EXPECT_EQ(pool().counters.processesEndedOnTheirOwn.load(), 0u);
  // The next request finds the pool short and refills it.
  EXPECT_NE(serve("second").find("QUERY_STRING=second"), std::string::npos);
  EXPECT_EQ(pool().counters.requestsServed.load(), 2u);
}

// A program that takes a process's pipe after the process has started (it holds the process's
// instance as a client and serves an instance of its own under the name, as a local program
// could) is refused by the server-pid check: it receives nothing, one line names it, and the
// request is served by a process of the pool.
TEST_F(Dispatch, AnImpostorOnAProcesssPipeReceivesNoRequest) {
  configure(binFolder() + "\\echo.exe", 1, 2);
  start();
  const std::string endpoint = pool().servers.first()->endpoint;
  const uint32_t genuine = pool().servers.first()->process.id();
  fcgitest::EndpointSquatter impostor("pipe-grab", transport::kPipeNamePrefix + endpoint);
  ASSERT_TRUE(impostor.ready()) << impostor.why();
  testing::internal::CaptureStderr();
  const std::string page = serve("secret=cookie");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(page.find("QUERY_STRING=secret=cookie"), std::string::npos) << page << log;
  EXPECT_EQ(impostor.bytes(), 0u) << impostor.reportText();
  const std::string line = "Pool [" + bindPath + "]: the pipe [" + endpoint + "] of process [" +
                           std::to_string(genuine) + "] is served by process [" + std::to_string(impostor.pid()) +
                           "], an instance the module did not make; nothing is sent to it\n";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(pool().counters.processesToldToStop.load(), 1u) << "the process whose name was taken is replaced";
  EXPECT_NE(serve("again").find("QUERY_STRING=again"), std::string::npos);
  EXPECT_EQ(impostor.bytes(), 0u);
}

// An impostor that makes the next pipe names of the pool before their processes start (the server's
// process id and the next numbers are there to read in the names it sees) has to guess their
// random part: the new processes listen on names of their own, and the impostor receives nothing.
TEST_F(Dispatch, AnImpostorCannotMakeTheNextPipeNamesFirst) {
  configure(binFolder() + "\\echo.exe", 1, 3);
  start();
  const std::string seen = pool().servers.first()->endpoint;  // bind path \ server id . n . random
  const size_t numberAt = seen.find('.', bindPath.size() + 2) + 1;
  const unsigned long next = std::strtoul(seen.c_str() + numberAt, nullptr, 10) + 1;
  const std::string predictable = transport::kPipeNamePrefix + seen.substr(0, numberAt);
  std::vector<std::unique_ptr<fcgitest::EndpointSquatter>> impostors;
  for (unsigned long n = next; n < next + 2; ++n) {
    impostors.push_back(std::make_unique<fcgitest::EndpointSquatter>("pipe-first", predictable + std::to_string(n)));
    ASSERT_TRUE(impostors.back()->ready()) << impostors.back()->why();
  }
  growPool(bindPath.c_str());
  ASSERT_EQ(pool().serverCount, 3u);
  std::set<std::string> names;
  for (const ServerProcess& server : pool().servers) {
    names.insert(server.endpoint);
    std::string endpoint = server.endpoint;
    const int fd = OS_FcgiConnect(endpoint.data());
    ASSERT_GE(fd, 0) << endpoint;
    OS_Close(fd);
  }
  EXPECT_EQ(names.size(), 3u);
  for (int i = 0; i < 6; ++i)
    EXPECT_NE(serve("n=" + std::to_string(i)).find("QUERY_STRING=n=" + std::to_string(i)), std::string::npos);
  for (const auto& impostor : impostors) EXPECT_EQ(impostor->accepted(), 0u) << impostor->reportText();
}

}  // namespace
