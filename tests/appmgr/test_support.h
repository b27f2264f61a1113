// What the application manager's Windows tests share: a private registry per test process, values
// written with any type, folders of pid files written by pool_child.exe, and child processes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "os_win32/unique_handles.h"

namespace appmgr_test {

// HKEY_LOCAL_MACHINE of this process redirected to a key of its own (under HKEY_CURRENT_USER),
// with SOFTWARE\FASTCGI left for the test to create; removed again at the end.
class PrivateRegistry {
 public:
  PrivateRegistry();
  ~PrivateRegistry();
  // The private key's path under HKEY_CURRENT_USER, for a driver process that redirects itself.
  const std::string& path() const { return path_; }
  // Gives this process its machine key back once the module has read its configuration: the
  // platform's own services (the cryptographic providers among them) read it too.
  void endRedirection();
  // SOFTWARE\FASTCGI, created on first use; `sub` names an application subkey below it.
  HKEY root();
  HKEY app(const std::string& sub);

 private:
  std::string path_;
  win::UniqueRegKey privateKey_;
  win::UniqueRegKey root_;
  std::vector<win::UniqueRegKey> apps_;
};

void setValue(HKEY key, const char* name, DWORD type, const std::string& bytes);
void setDword(HKEY key, const char* name, DWORD value);
void setText(HKEY key, const char* name, const std::string& text);  // REG_SZ with its terminator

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
  bool waitForReports(size_t count, DWORD timeoutMs = 20000) const;

 private:
  std::string path_;
};

bool isProcessAlive(DWORD pid);
bool waitForProcessEnd(DWORD pid, DWORD timeoutMs, DWORD* exitCode = nullptr);
void terminateProcess(DWORD pid, UINT exitCode = 99);

std::string binFolder();                        // the folder of this test program and its helpers
std::string childPath();                        // pool_child.exe beside the tests
std::string uniqueName(const char* stem);       // stem-<pid>-<counter>: bind paths, folders
std::string makeTempFolder(const char* stem);
void removeTree(const std::string& folder);

// Runs a program to its end (bounded), its standard error captured; returns its exit code or -1.
int runCaptured(const std::string& commandLine, std::string& standardError, DWORD timeoutMs = 60000);

}  // namespace appmgr_test
