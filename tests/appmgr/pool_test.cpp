// Pools with real child processes (pool_child.exe): starts at load, top-up, growth, maxServers,
// reaping, surplus retirement, the try-only pool lock, and per-script instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/manager_lifecycle.h"
#include "tests/appmgr/test_support.h"

using namespace appmgr_test;

namespace {

struct PoolConfig {
  std::optional<DWORD> start, increment, max, timeout;
  std::string args = "";
  std::string appPath = childPath();
};

std::vector<DWORD> poolPids(Application& application) {
  std::vector<DWORD> pids;
  for (const ServerProcess& p : application.servers) pids.push_back(p.process.id());
  return pids;
}

// Every entry of `name` in an application's block.
std::vector<std::string> entriesNamed(Application& application, const std::string& name) {
  std::vector<std::string> found;
  for (const char* p = application.environment.block(); *p; p += std::strlen(p) + 1)
    if (std::string(p).rfind(name + "=", 0) == 0) found.emplace_back(p);
  return found;
}

std::string handleText(const os::InheritableHandle& h) { return std::to_string(h.number()); }

class Pools : public ::testing::Test {
 protected:
  void TearDown() override {
    stopApplicationManager();
  }

  void configure(const std::string& name, const std::string& bindPath, const PoolConfig& c) {
    HKEY key = registry.app(name);
    setText(key, "AppPath", c.appPath);
    if (!bindPath.empty()) setText(key, "BindPath", bindPath);
    if (!c.args.empty()) setText(key, "Args", c.args);
    if (c.start) setDword(key, "StartServers", *c.start);
    if (c.increment) setDword(key, "IncrementServers", *c.increment);
    if (c.max) setDword(key, "MaxServers", *c.max);
    if (c.timeout) setDword(key, "Timeout", *c.timeout);
  }

  void start() {
    startApplicationManager();
    registry.endRedirection();
    // The monitor's first pass runs right after the load; while it holds a pool's lock the test's
    // own top-ups and grows would return at once. Let it go by.
    for (int waited = 0; waited < 20000 && currentManager()->completedPasses.load() == 0; waited += 10) Sleep(10);
    ASSERT_NE(currentManager()->completedPasses.load(), 0u);
  }

  Application& named(const std::string& name) {
    for (Application* a = currentManager()->first.load(); a; a = nextApplication(a))
      if (name == a->name) return *a;
    ADD_FAILURE() << "no application " << name;
    static Application none;
    return none;
  }

  PrivateRegistry registry;
  PidFolder pids;
  std::string bindPath = uniqueName("appmgr-pool");
};

TEST_F(Pools, LoadStartsEachPoolUpToItsMaximum) {
  configure("a", bindPath + "a", {2, {}, {}, {}, "alpha beta"});
  configure("b", bindPath + "b", {4, {}, 2, {}});
  configure("c", bindPath + "c", {0, {}, {}, {}});
  start();
  EXPECT_EQ(named("a").serverCount, 2u);
  EXPECT_EQ(named("b").serverCount, 2u);
  EXPECT_EQ(named("c").serverCount, 0u);
  ASSERT_TRUE(pids.waitForReports(4));
  for (DWORD pid : poolPids(named("a"))) EXPECT_EQ(pids.reportOf(pid), "argc=3\nargv1=alpha\n");
  // The handshake entries describe the most recently started process, once each.
  ServerProcess& newest = *named("a").servers.last();
  EXPECT_EQ(entriesNamed(named("a"), "_FCGI_SHUTDOWN_EVENT_"),
            std::vector<std::string>{"_FCGI_SHUTDOWN_EVENT_=" + handleText(newest.shutdownEvent)});
  EXPECT_EQ(entriesNamed(named("a"), "_FCGI_MUTEX_"),
            std::vector<std::string>{"_FCGI_MUTEX_=" + handleText(newest.acceptMutex)});
  EXPECT_EQ(pids.livePids().size(), 4u);
  growPool((bindPath + "c").c_str());
  topUpPool((bindPath + "c").c_str());
  EXPECT_EQ(named("c").serverCount, 0u);
}

TEST_F(Pools, TopUpAndGrowByTheirCounts) {
  configure("a", bindPath, {1, 5, 4, {}});
  start();
  Application& a = named("a");
  EXPECT_EQ(a.serverCount, 1u);
  a.startServers = 3;                 // one alive, below the floor: the increment, up to the maximum
  a.quietAt = -1;                     // no configuration changes under a running pool but this test's
  topUpPool(bindPath.c_str());
  EXPECT_EQ(a.serverCount, 4u);
  growPool(bindPath.c_str());         // at the maximum
  EXPECT_EQ(a.serverCount, 4u);
  a.maxServers = 6;
  growPool(bindPath.c_str());
  EXPECT_EQ(a.serverCount, 6u);
  topUpPool(bindPath.c_str());        // above the floor
  EXPECT_EQ(a.serverCount, 6u);
  ASSERT_TRUE(pids.waitForReports(6));
  EXPECT_EQ(pids.livePids().size(), 6u);
  growPool("no-such-pool");
}

// Whatever its exit code: one that ends with 259, the value that means "still active" to an exit
// code query, has ended all the same.
TEST_F(Pools, EndedProcessIsReapedAndReplaced) {
  configure("a", bindPath, {2, {}, {}, {}});
  start();
  Application& a = named("a");
  for (UINT exitCode : {99u, static_cast<UINT>(STILL_ACTIVE)}) {
    SCOPED_TRACE(exitCode);
    std::vector<DWORD> first = poolPids(a);
    ASSERT_EQ(first.size(), 2u);
    const uint32_t endings = a.endings.load();
    terminateProcess(first[0], exitCode);
    // A pool at its size is only looked at again once the end has been counted.
    for (int waited = 0; waited < 20000 && a.endings.load() == endings; waited += 10) Sleep(10);
    topUpPool(bindPath.c_str());        // reaps one, then starts the increment (1 for a start of 2)
    std::vector<DWORD> now = poolPids(a);
    EXPECT_EQ(a.serverCount, 2u);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0], first[1]);
    EXPECT_NE(now[1], first[0]);
  }
}

TEST_F(Pools, MonitorReapsEndedProcesses) {
  configure("a", bindPath, {1, {}, {}, {}});
  start();
  Application& a = named("a");
  ASSERT_EQ(a.serverCount, 1u);
  terminateProcess(poolPids(a)[0]);
  // The next pass comes within the monitor's period.
  for (int waited = 0; waited < 25000 && a.serverCount != 0; waited += 100) Sleep(100);
  EXPECT_EQ(a.serverCount, 0u);
}

TEST_F(Pools, SurplusIsStampedThenRetiredAfterTheTimeout) {
  configure("a", bindPath, {1, 2, {}, 1});
  start();
  Application& a = named("a");
  growPool(bindPath.c_str());
  std::vector<DWORD> started = poolPids(a);
  ASSERT_EQ(started.size(), 3u);
  topUpPool(bindPath.c_str());  // the first reap that sees a surplus stamps every process
  for (const ServerProcess& p : a.servers) EXPECT_NE(p.surplusSince, 0u);
  Sleep(2500);                  // stamps now older than the one-second timeout
  topUpPool(bindPath.c_str());  // tells the two oldest to stop
  for (DWORD pid : {started[0], started[1]}) EXPECT_TRUE(waitForProcessEnd(pid, 20000)) << pid;
  EXPECT_TRUE(isProcessAlive(started[2]));
  topUpPool(bindPath.c_str());
  EXPECT_EQ(a.serverCount, 1u);
  EXPECT_EQ(poolPids(a), std::vector<DWORD>{started[2]});
}

TEST_F(Pools, GrowReturnsAtOnceWhilePoolLockIsHeld) {
  configure("a", bindPath, {1, 2, {}, {}});
  start();
  Application& a = named("a");
  win::UniqueHandle taken(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  win::UniqueHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::thread holder([&] {
    os::MutexLock held(a.poolLock);
    SetEvent(taken.get());
    WaitForSingleObject(release.get(), 30000);
  });
  WaitForSingleObject(taken.get(), 30000);
  growPool(bindPath.c_str());
  topUpPool(bindPath.c_str());
  EXPECT_EQ(a.serverCount, 1u);
  SetEvent(release.get());
  holder.join();
  growPool(bindPath.c_str());
  EXPECT_EQ(a.serverCount, 3u);
}

TEST_F(Pools, SameBindPathActsOnTheFirstOnly) {
  configure("a1", bindPath, {1, 2, {}, {}});
  configure("a2", bindPath, {1, 2, {}, {}});
  start();
  growPool(bindPath.c_str());
  EXPECT_EQ(named("a1").serverCount, 3u);
  EXPECT_EQ(named("a2").serverCount, 1u);
}

TEST_F(Pools, ExecutablePathWithABlank) {
  std::string folder = makeTempFolder("with blank");
  std::string exe = folder + "\\pool child.exe";
  ASSERT_TRUE(CopyFileA(childPath().c_str(), exe.c_str(), FALSE));
  configure("a", bindPath, {1, {}, {}, {}, "x", exe});
  start();
  EXPECT_EQ(named("a").serverCount, 1u);
  ASSERT_TRUE(pids.waitForReports(1));
  EXPECT_EQ(pids.reportOf(pids.pids()[0]), "argc=2\nargv1=x\n");
  stopApplicationManager();
  for (DWORD pid : pids.pids()) waitForProcessEnd(pid, 10000);
  removeTree(folder);
}

TEST_F(Pools, PerScriptInstanceStartsItsPoolOnce) {
  std::string docs = makeTempFolder("docs");
  std::string script = docs + "\\my script.php";
  { win::UniqueFile f(CreateFileA(script.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)); }
  configure(".php", "", {1, {}, {}, {}, "template-args"});
  start();
  std::string path = script;
  const char* instance = route(path.data());
  ASSERT_NE(instance, nullptr);
  ASSERT_TRUE(pids.waitForReports(1));
  EXPECT_EQ(pids.reportOf(pids.pids()[0]), "argc=2\nargv1=" + script + "\n");
  path = script + "\\info";
  EXPECT_EQ(route(path.data()), instance);
  topUpPool(instance);
  Sleep(300);
  EXPECT_EQ(pids.pids().size(), 1u);
  stopApplicationManager();
  removeTree(docs);
}

}  // namespace
