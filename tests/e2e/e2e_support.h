// What the end-to-end tests share: a site (document root, private configuration, the folder where
// e2e_app.exe processes report, and nshttpd.exe with fastcgi.dll), requests, and the processes the
// module's pools started.
//
//   e2e::Site site;
//   site.registry.setString("app.fcgi", "AppPath", e2e::appPath());
//   site.registry.setString("app.fcgi", "BindPath", e2e::uniqueBindPath("x"));
//   ASSERT_TRUE(site.start()) << site.diagnostics();
//   fcgitest::HttpResponse r = site.get("/app.fcgi?sleep=10");
//   EXPECT_EQ(site.startedPids().size(), 1u);
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os_win32/unique_handles.h"
#include "tests/support/test_support.h"

namespace e2e {

std::string appPath();   // e2e_app.exe beside the test program
std::string echoPath();  // the sample echo.exe
std::string threadedPath();  // the sample threaded.exe (several accept threads)
// A TCP port that was free a moment ago on every local address; 0 when none could be had.
int freeTcpPort();
// A pipe name no other test process uses.
std::string uniqueBindPath(const char* stem);
// A Windows path as the host hands it to the module: forward slashes.
std::string hostForm(std::string path);
std::string percentEncoded(std::string_view text);
// `count` bytes that every byte value occurs in, in an order fixed by `seed`.
std::string patternBytes(size_t count, unsigned seed);

// The CGI variables listed on echo.exe's default page (name -> value, HTML escapes undone).
std::map<std::string, std::string> echoedVariables(const std::string& page);
// The "pid=" line of an e2e_app.exe answer; 0 when there is none.
DWORD pidInAnswer(const std::string& body);

// Handles to processes, opened while they run, so that their exit codes stay readable after
// they end. Processes still running when the watch goes are terminated: no test leaves any.
class ProcessWatch {
 public:
  ProcessWatch() = default;
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch();
  void watch(DWORD pid);
  bool running(DWORD pid) const;
  // Waits up to `timeoutMs` for the process to end; its exit code goes to `exitCode`.
  bool waitForEnd(DWORD pid, DWORD timeoutMs, DWORD* exitCode = nullptr) const;
  bool terminate(DWORD pid);

 private:
  std::map<DWORD, win::UniqueHandle> processes_;
  HANDLE handleOf(DWORD pid) const;
};

class Site {
 public:
  // Sets E2E_PID_FOLDER in this process's environment: the server inherits it, and so does every
  // environment the module builds for its applications.
  Site();
  ~Site();

  fcgitest::TempDir docroot;
  fcgitest::PrivateRegistry registry;

  // A pool of e2e_app.exe processes for requests of the document `name` (created empty), on
  // `bindPath`; false when a value could not be written.
  bool addAppPool(const std::string& name, const std::string& bindPath, uint32_t startServers, uint32_t maxServers);

  // Starts the server on the configuration written so far.
  bool start(std::vector<std::string> extraArgs = {});
  fcgitest::HostServer& server() { return *server_; }
  int port() const { return server_ ? server_->port() : 0; }
  // What to print when something failed: the server's start error and its standard error.
  std::string diagnostics() const;
  // The server's standard error with CR LF line ends made LF.
  std::string serverErrors() const;

  fcgitest::HttpResponse get(std::string_view target, std::string_view extraHeaders = "") const;
  fcgitest::HttpResponse post(std::string_view target, std::string_view body, std::string_view extraHeaders = "") const;

  // Every e2e_app.exe process that has reported, oldest report first; each is watched from then on.
  std::vector<DWORD> startedPids();
  std::vector<DWORD> livePids();
  std::string argumentOf(DWORD pid) const;
  // The pid of a process that wrote its "busy" marker (e2e_app's hang), or 0 after `timeoutMs`.
  DWORD waitForBusy(DWORD timeoutMs);
  // Every process that wrote its "busy" marker, oldest first.
  std::vector<DWORD> busyPids() const { return reportedWithSuffix(".busy"); }
  ProcessWatch& processes() { return processes_; }

 private:
  fcgitest::TempDir pidFolder_;
  ProcessWatch processes_;
  std::unique_ptr<fcgitest::HostServer> server_;
  std::vector<DWORD> reportedWithSuffix(const char* suffix) const;
};

using fcgitest::waitUntil;

}  // namespace e2e
