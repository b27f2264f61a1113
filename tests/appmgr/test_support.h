// What the application manager's Windows tests use: the shared helpers of tests/support under the
// names these tests have always used, and the folder where pool_child.exe processes report.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "appmgr/app_manager.h"
#include "tests/support/private_registry.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace appmgr_test {

using fcgitest::isProcessAlive;
using fcgitest::makeTempFolder;
using fcgitest::removeTree;
using fcgitest::runCaptured;
using fcgitest::setValue;
using fcgitest::terminateProcess;
using fcgitest::uniqueName;
using fcgitest::waitForProcessEnd;
inline void setDword(HKEY key, const char* name, DWORD value) { fcgitest::setKeyDword(key, name, value); }
inline void setText(HKEY key, const char* name, const std::string& text) { fcgitest::setKeyText(key, name, text); }

// A fcgitest::PrivateRegistry that is this process's HKEY_LOCAL_MACHINE from construction on, with
// SOFTWARE\FASTCGI left for the test to create (root()); removed again at the end.
class PrivateRegistry {
 public:
  PrivateRegistry() : redirection_(keys_.overrideLocalMachine()) {}
  // The private key below the machine key, for a driver process that redirects itself to it.
  const std::string& path() const { return keys_.root(); }
  // Gives this process its machine key back once the module has read its configuration: the
  // platform's own services (the cryptographic providers among them) read it too.
  void endRedirection() { redirection_.reset(); }
  // SOFTWARE\FASTCGI, created on first use; `sub` names an application subkey below it.
  HKEY root() { return keys_.key(""); }
  HKEY app(const std::string& sub) { return keys_.key(sub); }

 private:
  fcgitest::PrivateRegistry keys_{fcgitest::PrivateRegistry::FastcgiKey::LeftToTheTest};
  std::optional<fcgitest::PrivateRegistry::LocalMachineOverride> redirection_;
};

// The folder where this test's pool_child.exe processes report (APPMGR_PID_FOLDER is set to it in
// this process, so every environment snapshot carries it). Processes still alive at the end are
// terminated, and the folder is removed.
class PidFolder {
 public:
  PidFolder();
  ~PidFolder();
  const std::string& path() const { return path_; }
  std::vector<DWORD> pids() const;                  // every process that reported, in no order
  std::vector<DWORD> livePids() const;
  std::string reportOf(DWORD pid) const;             // the pid file's content
  std::string handlesOf(DWORD pid) const;            // what it inherited ("inheritable=3 pipes=1 foreignPipes=0")
  // Waits (bounded) until at least `count` processes have reported.
  ::testing::AssertionResult waitForReports(size_t count, DWORD timeoutMs = fcgitest::kGenerousWaitMs) const;

 private:
  std::string path_;
};

// The request path's pool operations, on a pool as a test names it (its bind path; nothing, 0 or
// null for a bind path of no pool), and routing's choice by its bind path.
inline void topUpPool(const char* bindPath) {
  if (Application* pool = poolOf(bindPath)) topUpPool(*pool);
}
inline void growPool(const char* bindPath) {
  if (Application* pool = poolOf(bindPath)) growPool(*pool);
}
inline uint32_t poolRetryAfterSeconds(const char* bindPath) { return poolRetryAfterSeconds(poolOf(bindPath)); }
inline const char* poolDocumentRoot(const char* bindPath) { return poolDocumentRoot(poolOf(bindPath)); }
inline bool stopPoolProcess(const char* bindPath, uint32_t processId) {
  Application* pool = poolOf(bindPath);
  return pool && stopPoolProcess(*pool, processId);
}
inline bool killPoolProcess(const char* bindPath, uint32_t processId) {
  Application* pool = poolOf(bindPath);
  return pool && killPoolProcess(*pool, processId);
}
inline const char* routedBindPath(char* path, RouteMiss* miss = nullptr) {
  Application* pool = route(path, miss);
  return pool ? bindPathOf(*pool) : nullptr;
}

std::string binFolder();                        // the folder of this test program and its helpers
std::string childPath();                        // pool_child.exe beside the tests

}  // namespace appmgr_test
