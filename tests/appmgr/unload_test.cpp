// The module in a process of its own: loaded as a web server loads it, torn down when that process
// ends (a child that ignores its shutdown event is killed), not started when linked by an
// application, and the message of a missing executable on every start attempt.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/unique_handles.h"
#include "tests/appmgr/test_support.h"
#include "tests/support/log_lines.h"

using namespace appmgr_test;

namespace {

class Unload : public ::testing::Test {
 protected:
  void SetUp() override { SetEnvironmentVariableA("FCGI_INTERFACE", nullptr); }
  PrivateRegistry registry;
  PidFolder pids;
  std::string bindPath = uniqueName("appmgr-unload");
};

// The C runtime writes the standard error stream in text mode: each "\n" arrives as CR LF.
std::string runDriver(const std::string& commandLine, int& exitCode) {
  std::string errors;
  exitCode = runCaptured(commandLine, errors);
  std::string lines;
  for (size_t i = 0; i < errors.size(); ++i)
    if (!(errors[i] == '\r' && i + 1 < errors.size() && errors[i + 1] == '\n')) lines += errors[i];
  return lines;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Unload, ProcessEndStopsPoolsAndKillsTheStubborn) {
  HKEY stubborn = registry.app("stubborn");
  setText(stubborn, "AppPath", childPath());
  setText(stubborn, "BindPath", bindPath + "-s");
  setText(stubborn, "Args", "stubborn");
  HKEY polite = registry.app("polite");
  setText(polite, "AppPath", childPath());
  setText(polite, "BindPath", bindPath + "-p");
  int exitCode = -1;
  std::string errors = runDriver(binFolder() + "\\manager_driver.exe dll " + registry.path() + " 2", exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(errors.find("FCGI_INTERFACE=NSAPI\n"), std::string::npos) << errors;
  ASSERT_EQ(pids.pids().size(), 2u);
  for (DWORD pid : pids.pids()) {
    DWORD code = 0;
    ASSERT_TRUE(waitForProcessEnd(pid, 20000, &code)) << pid;
    std::string kill = "Killing process [" + std::to_string(pid) + "] [" + bindPath + "-s]\n";
    if (pids.reportOf(pid) == "argc=2\nargv1=stubborn\n") {
      EXPECT_EQ(code, 1u);
      EXPECT_EQ(occurrences(errors, kill), 1u) << errors;
    } else {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(errors.find("[" + std::to_string(pid) + "]"), std::string::npos) << errors;
    }
  }
}

// A thread that holds a pool's lock past the unload's wait for it (a start that has not returned):
// the unload changes nothing of that pool's list under it and frees no record, yet ends its
// processes (a stubborn one too) and keeps the thread from starting any more.
TEST_F(Unload, APoolHeldPastTheWaitIsEndedWithoutItsLockAndKept) {
  HKEY key = registry.app("held");
  setText(key, "AppPath", childPath());
  setText(key, "BindPath", bindPath);
  setText(key, "Args", "stubborn");
  setDword(key, "StartServers", 1);
  ASSERT_EQ(OS_LibInit(nullptr), 0);
  readModuleSettings();
  ApplicationManager manager;
  loadApplications(manager);
  Application* pool = manager.first.load();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(pids.waitForReports(1));
  const DWORD pid = pids.pids()[0];

  win::UniqueHandle taken(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  win::UniqueHandle unloaded(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  int startedAfterUnload = -1;
  std::thread holder([&] {
    os::MutexLock held(pool->poolLock);
    SetEvent(taken.get());
    WaitForSingleObject(unloaded.get(), fcgitest::kGenerousWaitMs);
    const uint32_t before = pool->serverCount.load();
    (void)spawnServers(*pool, held);
    startedAfterUnload = static_cast<int>(pool->serverCount.load() - before);
  });
  WaitForSingleObject(taken.get(), fcgitest::kGenerousWaitMs);

  testing::internal::CaptureStderr();
  const bool everyPool = stopAll(manager, false, 1000);
  const std::string errors = fcgitest::logMessages(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(everyPool);
  EXPECT_NE(errors.find("Pool [" + bindPath + "]: a thread still held the pool when the unload had waited 1000 ms for the pools"), std::string::npos)
      << errors;
  DWORD code = 0;
  EXPECT_TRUE(waitForProcessEnd(pid, fcgitest::kGenerousWaitMs, &code));
  EXPECT_EQ(code, 1u) << "ended by the unload, not on its own";
  EXPECT_EQ(pool->servers.size(), 1u) << "the record stays linked while the thread holds the pool";
  SetEvent(unloaded.get());
  holder.join();
  EXPECT_EQ(startedAfterUnload, 0);
  EXPECT_EQ(pids.pids().size(), 1u);

  // Once the lock is free the unload reaches the pool, and its records may go.
  EXPECT_TRUE(stopAll(manager));
  EXPECT_EQ(pool->servers.size(), 0u);
  freeApplications(manager);
  OS_LibShutdown();
}

TEST_F(Unload, LinkedByAnApplicationTheManagerStaysOff) {
  int exitCode = -1;
  std::string errors = runDriver(binFolder() + "\\static_driver.exe", exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(errors, "FCGI_INTERFACE=\n");
}

TEST_F(Unload, MissingExecutableIsReportedOnEveryAttempt) {
  const std::string missing = "C:\\no\\such\\app.exe";
  HKEY key = registry.app("missing");
  setText(key, "AppPath", missing);
  setText(key, "BindPath", bindPath);
  int exitCode = -1;
  std::string errors =
      runDriver(binFolder() + "\\manager_driver.exe core " + registry.path() + " " + bindPath + " 0", exitCode);
  EXPECT_EQ(exitCode, 0);
  // The load, the grow and the top-up each tried.
  EXPECT_EQ(occurrences(errors, missing + " is not executable\n"), 3u) << errors;
  EXPECT_TRUE(pids.pids().empty());
}

// A port that was free a moment ago.
int freePort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  win::UniqueSocket probe(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST_F(Unload, TcpPoolRunsOneProcessAtATime) {
  const std::string tcpBindPath = ":" + std::to_string(freePort());
  HKEY key = registry.app("tcp");
  setText(key, "AppPath", childPath());
  setText(key, "BindPath", tcpBindPath);
  setDword(key, "StartServers", 2);
  int exitCode = -1;
  std::string errors =
      runDriver(binFolder() + "\\manager_driver.exe core " + registry.path() + " " + tcpBindPath, exitCode);
  EXPECT_EQ(exitCode, 0);
  // The port takes one listener: the load, the grow and the top-up start no second process, and
  // none of them tries (which would only find the port held and say so on every request).
  ASSERT_EQ(pids.pids().size(), 1u);
  EXPECT_EQ(occurrences(errors, "Could not get ipc"), 0u) << errors;
  DWORD code = 99;
  EXPECT_TRUE(waitForProcessEnd(pids.pids()[0], 20000, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(errors.find("Killing"), std::string::npos) << errors;
}

}  // namespace
