// The module's pools seen from outside: per-script instances, a pool growing under many clients
// at once, a child killed in the middle of a request, and every child stopped at unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace {

class EndToEndPools : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site.registry.ok()); }
  // A pool of e2e_app.exe processes on a pipe of its own, for requests of `name`.
  std::string configurePool(const std::string& name, uint32_t startServers, uint32_t maxServers) {
    std::string bindPath = e2e::uniqueBindPath("pool");
    site.registry.setString(name, "AppPath", e2e::appPath());
    site.registry.setString(name, "BindPath", bindPath);
    site.registry.setDword(name, "StartServers", startServers);
    site.registry.setDword(name, "MaxServers", maxServers);
    EXPECT_TRUE(site.docroot.write(name, ""));
    return bindPath;
  }
  void start() { ASSERT_TRUE(site.start()) << site.diagnostics(); }
  bool waitForStarted(size_t count) {
    return e2e::waitUntil([&] { return site.startedPids().size() >= count; }, 30000);
  }
  bool waitForLive(size_t count) {
    return e2e::waitUntil([&] { return site.livePids().size() == count; }, 30000);
  }

  // `clients` threads at once, each sending `requests` requests one after another on fresh
  // connections; returns how many did not get 200.
  int load(const std::string& target, int clients, int requests) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        for (int i = 0; i < requests; ++i)
          if (site.get(target).status != 200) ++failed;
      });
    for (std::thread& t : threads) t.join();
    return failed;
  }

  e2e::Site site;
};

TEST_F(EndToEndPools, PerScriptInstancesForTwoScriptsAndOneAskedTwice) {
  site.registry.setString(".e2e", "AppPath", e2e::appPath());
  ASSERT_TRUE(site.docroot.write("one.e2e", ""));
  ASSERT_TRUE(site.docroot.write("sub/two.e2e", ""));
  start();
  EXPECT_TRUE(site.startedPids().empty()) << "a template starts nothing at load";

  struct Case {
    const char* target;
    const char* script;  // the file whose instance must answer
  };
  const Case cases[] = {{"/one.e2e", "one.e2e"},
                        {"/sub/two.e2e?x=1", "sub/two.e2e"},
                        {"/one.e2e", "one.e2e"},
                        {"/one.e2e/path/info", "one.e2e"}};
  std::map<std::string, std::set<DWORD>> pidsOfScript;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fcgitest::HttpResponse r = site.get(c.target);
    ASSERT_EQ(r.status, 200) << site.diagnostics();
    // The instance's process is started with the script's path as its argument, in the system's
    // own spelling of the file.
    std::string expectedArgument = site.docroot.file(c.script);
    EXPECT_NE(r.body.find("argv1=" + expectedArgument + "\n"), std::string::npos) << r.body;
    pidsOfScript[c.script].insert(e2e::pidInAnswer(r.body));
  }
  // Each script has its own processes (the count per script is a floor: a request that finds the
  // instance's process busy grows its pool); the argument check above already ties every answer to
  // its script.
  for (DWORD pid : pidsOfScript["one.e2e"])
    EXPECT_EQ(pidsOfScript["sub/two.e2e"].count(pid), 0u) << "one process answered for both scripts";
  size_t started = site.startedPids().size();
  EXPECT_GE(started, 2u) << "one process per instance, StartServers being 1";

  // A script that does not exist is the client's mistake: the host's 404, no instance, no error line.
  fcgitest::HttpResponse missing = site.get("/missing.e2e");
  EXPECT_EQ(missing.status, 404) << site.diagnostics();
  EXPECT_EQ(site.startedPids().size(), started);
  EXPECT_EQ(site.serverErrors().find(" error "), std::string::npos) << site.serverErrors();
  EXPECT_NE(site.serverErrors().find(" info No script at "), std::string::npos) << site.serverErrors();
}

// One TCP pool process with four accept threads serves four requests at once: asked how many
// connections it takes (FCGI_MAX_CONNS), the library answers with the threads in its request
// loop, and the module sends it that many. Each request waits in the application until four are
// there at once (or 10 s), and says how many it saw.
TEST_F(EndToEndPools, ThreadedApplicationOnATcpPoolServesRequestsAtOnce) {
  const int port = e2e::freeTcpPort();
  ASSERT_NE(port, 0);
  site.registry.setString("threads.tcp", "AppPath", e2e::threadedPath());
  site.registry.setString("threads.tcp", "BindPath", "localhost:" + std::to_string(port));
  ASSERT_TRUE(site.docroot.write("threads.tcp", ""));
  start();
  constexpr int kRequests = 4;
  std::vector<fcgitest::HttpResponse> answers(kRequests);
  std::vector<std::thread> clients;
  for (auto& answer : answers) clients.emplace_back([&] { answer = site.get("/threads.tcp?gather=4"); });
  for (std::thread& t : clients) t.join();
  for (const fcgitest::HttpResponse& answer : answers) {
    EXPECT_EQ(answer.status, 200) << site.diagnostics();
    EXPECT_NE(answer.body.find("in flight 4\n"), std::string::npos) << answer.body;
  }
}

TEST_F(EndToEndPools, NoFailedRequestWhenStartServersCoversTheClients) {
  const int kClients = 4;
  configurePool("busy.e2e", kClients, kClients);
  start();
  ASSERT_TRUE(waitForStarted(kClients));
  int failed = load("/busy.e2e?sleep=100", kClients, 5);
  EXPECT_EQ(failed, 0) << site.serverErrors();
  EXPECT_EQ(site.startedPids().size(), static_cast<size_t>(kClients));
}

// More clients than processes: the pool grows to MaxServers while the requests wait for a free
// process in turn, and none of them fails.
TEST_F(EndToEndPools, BusyPoolGrowsFromOneProcessUpToMaxServersWithoutAFailedRequest) {
  const size_t kMaxServers = 4;
  const int kClients = 10, kRequests = 4;
  configurePool("grow.e2e", 1, kMaxServers);
  start();
  ASSERT_TRUE(waitForStarted(1));
  EXPECT_EQ(load("/grow.e2e?sleep=300", kClients, kRequests), 0) << site.serverErrors();
  EXPECT_TRUE(waitForStarted(kMaxServers)) << "grown to MaxServers";
  EXPECT_EQ(site.startedPids().size(), kMaxServers) << "and never past it";
  EXPECT_EQ(site.livePids().size(), kMaxServers);
  EXPECT_EQ(load("/grow.e2e", static_cast<int>(kMaxServers), 2), 0) << "the grown pool serves as many clients at once";
}

TEST_F(EndToEndPools, ChildKilledInTheMiddleOfARequest) {
  configurePool("fragile.e2e", 2, 2);
  start();
  ASSERT_TRUE(waitForStarted(2));
  std::vector<DWORD> original = site.startedPids();

  fcgitest::HttpResponse hung;
  std::thread client([&] { hung = site.get("/fragile.e2e?hang"); });
  DWORD victim = site.waitForBusy(30000);
  ASSERT_NE(victim, 0u) << "no process took the request";
  EXPECT_TRUE(site.processes().terminate(victim));
  client.join();
  EXPECT_EQ(hung.status, 502) << hung.raw;

  fcgitest::HttpResponse next = site.get("/fragile.e2e");
  EXPECT_EQ(next.status, 200) << site.diagnostics();
  EXPECT_NE(e2e::pidInAnswer(next.body), victim);
  // The request after the kill found the pool short of StartServers and refilled it.
  ASSERT_TRUE(waitForLive(2)) << site.diagnostics();
  std::vector<DWORD> now = site.livePids();
  EXPECT_EQ(std::count(now.begin(), now.end(), victim), 0);
  EXPECT_EQ(site.startedPids().size(), 3u);
  EXPECT_EQ(load("/fragile.e2e", 2, 2), 0);
}

TEST_F(EndToEndPools, UnloadStopsEveryChildAndKillsTheStubborn) {
  configurePool("polite.e2e", 2, 2);
  std::string stubbornBindPath = configurePool("stubborn.e2e", 1, 1);
  site.registry.setString("stubborn.e2e", "Args", "stubborn");
  site.registry.setString(".e2s", "AppPath", e2e::appPath());
  ASSERT_TRUE(site.docroot.write("script.e2s", ""));
  start();
  ASSERT_EQ(site.get("/script.e2s").status, 200) << site.diagnostics();
  ASSERT_TRUE(waitForStarted(4));
  std::vector<DWORD> pids = site.startedPids();
  ASSERT_EQ(pids.size(), 4u);

  EXPECT_EQ(site.server().stop(), 0) << site.diagnostics();
  std::string errors = site.serverErrors();
  for (DWORD pid : pids) {
    SCOPED_TRACE("process " + std::to_string(pid));
    DWORD exitCode = 99;
    ASSERT_TRUE(site.processes().waitForEnd(pid, 20000, &exitCode)) << "still running after the server ended";
    std::string killed = "Killing process [" + std::to_string(pid) + "] [";
    if (site.argumentOf(pid) == "stubborn") {
      EXPECT_EQ(exitCode, 1u);
      EXPECT_NE(errors.find(killed + stubbornBindPath + "]\n"), std::string::npos) << errors;
    } else {
      EXPECT_EQ(exitCode, 0u) << "a polite child ends on its shutdown event";
      EXPECT_EQ(errors.find(killed), std::string::npos) << errors;
    }
  }
  EXPECT_EQ(std::count_if(pids.begin(), pids.end(), [&](DWORD pid) { return site.argumentOf(pid) == "stubborn"; }), 1);
}

}  // namespace
