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
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "appmgr/manager_lifecycle.h"
#include "os_win32/clock.h"
#include "tests/appmgr/test_support.h"
#include "tests/support/wait_until.h"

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

// The processes the pool of `bindPath` has started, each counted by the operation that launched it.
uint32_t startsOf(const char* bindPath) {
  Application* application = findByBindPath(*currentManager(), bindPath);
  return application ? application->counters.processesStarted.load() : 0;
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
    ASSERT_TRUE(fcgitest::waitUntil([] { return currentManager()->completedPasses.load() != 0; },
                                    fcgitest::kGenerousWaitMs, "the monitor's first pass"));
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
    ASSERT_TRUE(fcgitest::waitUntil([&] { return a.endings.load() != endings; }, fcgitest::kGenerousWaitMs,
                                    "the end watch to count the end"));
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
  EXPECT_TRUE(fcgitest::waitUntil([&] { return a.serverCount == 0; }, fcgitest::kGenerousWaitMs,
                                  "a monitor pass to reap the ended process"));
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
  ASSERT_TRUE(fcgitest::waitUntil(
      [&] {
        for (const ServerProcess& p : a.servers)
          if (p.surplusSince + 1 >= os::secondsSince1970()) return false;
        return true;
      },
      fcgitest::kGenerousWaitMs, "the surplus stamps to grow older than the one-second timeout"));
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
  const char* instance = routedBindPath(path.data());
  ASSERT_NE(instance, nullptr);
  ASSERT_TRUE(pids.waitForReports(1));
  EXPECT_EQ(pids.reportOf(pids.pids()[0]), "argc=2\nargv1=" + script + "\n");
  path = script + "\\info";
  EXPECT_EQ(routedBindPath(path.data()), instance);
  topUpPool(instance);
  // The pool counts a start inside the operation that launches it: no second one began.
  EXPECT_EQ(startsOf(instance), 1u);
  EXPECT_EQ(pids.pids().size(), 1u);
  stopApplicationManager();
  removeTree(docs);
}

// Processes started at the same moment for two pools each inherit their own endpoint, shutdown
// event and accept mutex, and nothing else of this process's.
TEST_F(Pools, EachProcessInheritsOnlyItsOwnHandles) {
  configure("a", bindPath + "a", {2, 2, {}, {}});
  configure("b", bindPath + "b", {2, 2, {}, {}});
  start();
  for (int round = 0; round < 3; ++round) {
    std::thread other([&] { growPool((bindPath + "b").c_str()); });
    growPool((bindPath + "a").c_str());
    other.join();
  }
  EXPECT_EQ(named("a").serverCount, 8u);
  EXPECT_EQ(named("b").serverCount, 8u);
  ASSERT_TRUE(pids.waitForReports(16));
  for (DWORD pid : pids.pids()) EXPECT_EQ(pids.handlesOf(pid), "inheritable=3 pipes=1 foreignPipes=0") << pid;
}

// A process the module tells to stop or ends is not reported; one that ends otherwise is, with
// its exit code and the bind path.
TEST_F(Pools, OnlyEndsTheModuleDidNotAskForAreReported) {
  configure("a", bindPath, {3, {}, {}, {}});
  start();
  std::vector<DWORD> started = poolPids(named("a"));
  ASSERT_EQ(started.size(), 3u);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(stopPoolProcess(bindPath.c_str(), started[0]));
  EXPECT_TRUE(killPoolProcess(bindPath.c_str(), started[1]));
  terminateProcess(started[2], 99);
  for (DWORD pid : started) EXPECT_TRUE(waitForProcessEnd(pid, 20000)) << pid;
  EXPECT_FALSE(stopPoolProcess(bindPath.c_str(), started[0] + 1000000));
  EXPECT_FALSE(killPoolProcess("no-such-pool", started[1]));
  named("a").quietAt = -1;
  topUpPool(bindPath.c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string reported = "Process [" + std::to_string(started[2]) + "] [" + bindPath + "] ended with exit code 99 after ";
  EXPECT_NE(log.find(reported), std::string::npos) << log;
  for (DWORD pid : {started[0], started[1]})
    EXPECT_EQ(log.find("Process [" + std::to_string(pid) + "]"), std::string::npos) << log;
}

// Processes that end right after their start: after RapidFailures of them the pool starts nothing
// for 1 s, then 2 s, ...; the wait shows in poolRetryAfterSeconds while nothing runs.
TEST_F(Pools, FailuresInARowMakeThePoolWaitLongerEachTime) {
  HKEY root = registry.root();
  setDword(root, "RapidFailures", 3);
  setDword(root, "MaxRestartDelay", 4);
  configure("a", bindPath, {1, {}, {}, {}, "exit=3"});
  testing::internal::CaptureStderr();
  start();
  // Tops the pool up (as requests do) until it waits; the starts it took.
  auto untilWaiting = [&] {
    for (int i = 0; i < 400 && poolRetryAfterSeconds(bindPath.c_str()) == 0; ++i) {
      named("a").quietAt = -1;
      topUpPool(bindPath.c_str());
      Sleep(50);
    }
    return pids.pids().size();
  };
  const size_t beforeFirstWait = untilWaiting();
  EXPECT_GE(beforeFirstWait, 3u);
  EXPECT_EQ(poolRetryAfterSeconds(bindPath.c_str()), 1u);
  growPool(bindPath.c_str());
  topUpPool(bindPath.c_str());
  EXPECT_EQ(pids.pids().size(), beforeFirstWait) << "nothing starts during the wait";
  Sleep(1100);
  EXPECT_EQ(poolRetryAfterSeconds(bindPath.c_str()), 0u);
  const size_t beforeSecondWait = untilWaiting();
  EXPECT_GT(beforeSecondWait, beforeFirstWait);
  const uint32_t secondWait = poolRetryAfterSeconds(bindPath.c_str());  // 2 s, as the log says, less what has passed
  EXPECT_TRUE(secondWait == 1 || secondWait == 2) << secondWait;
  EXPECT_EQ(poolRetryAfterSeconds("no-such-pool"), 0u);
  stopApplicationManager();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Pool [" + bindPath + "]: 3 processes in a row ended within 5000 ms of their start or before "
                     "answering any request, the last with exit code 3; no start for 1 s, then one process alone"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; no start for 2 s"), std::string::npos) << log;
  EXPECT_NE(log.find("] [" + bindPath + "] ended with exit code 3 after "), std::string::npos) << log;
}

// The first requests of a new script, in several spellings at once, get its one instance, each
// only once the instance's first process has been started.
TEST_F(Pools, ConcurrentFirstRequestsWaitForTheNewInstancesFirstProcess) {
  std::string docs = makeTempFolder("spellings");
  { win::UniqueFile f(CreateFileA((docs + "\\a.php").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)); }
  configure(".php", "", {1, {}, {}, {}});
  start();
  const std::string spellings[] = {docs + "\\a.php", docs + "\\A.PHP", docs + "\\.\\a.php", docs + "\\\\a.php",
                                   docs + "/a.php",     docs + "/./a.PHP", docs + "\\a.php\\info", docs + "//A.php"};
  struct Seen {
    std::string bindPath;
    uint32_t liveWhenRouted = 0;
  };
  std::vector<Seen> seen(std::size(spellings));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      std::string path = spellings[i];
      const char* routed = routedBindPath(path.data());
      if (!routed) return;
      seen[i].bindPath = routed;
      for (Application* a = currentManager()->first.load(); a; a = nextApplication(a))
        if (seen[i].bindPath == a->bindPath) seen[i].liveWhenRouted = a->serverCount.load();
    });
  for (auto& thread : threads) thread.join();
  for (const Seen& s : seen) {
    EXPECT_EQ(s.bindPath, seen[0].bindPath);
    EXPECT_EQ(s.liveWhenRouted, 1u);
  }
  ASSERT_TRUE(pids.waitForReports(1));
  EXPECT_EQ(startsOf(seen[0].bindPath.c_str()), 1u);
  EXPECT_EQ(pids.pids().size(), 1u);
  EXPECT_EQ(pids.reportOf(pids.pids()[0]), "argc=2\nargv1=" + docs + "\\a.php\n");
  stopApplicationManager();
  removeTree(docs);
}

// A program the system will not start (here a text file) is reported with the system's reason.
TEST_F(Pools, AStartTheSystemRefusesSaysWhy) {
  std::string folder = makeTempFolder("notaprogram");
  std::string program = folder + "\\text.exe";
  {
    win::UniqueFile f(CreateFileA(program.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    WriteFile(f.get(), "just some text\r\n", 16, &written, nullptr);
  }
  configure("a", bindPath, {1, {}, {}, {}, "", program});
  testing::internal::CaptureStderr();
  start();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(named("a").serverCount, 0u);
  const std::string line = "Could not start [" + program + "] [" + bindPath + "]: ";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string why = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
  EXPECT_NE(why.find("(error "), std::string::npos) << why;
  EXPECT_GT(why.find("(error "), 0u) << "the system's words come first: " << why;
  EXPECT_EQ(why.find('%'), std::string::npos) << "an insert left unfilled: " << why;
  stopApplicationManager();
  removeTree(folder);
}

}  // namespace
