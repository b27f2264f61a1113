// nshttpd.exe in a child process, for end-to-end tests.
//
//   HostOptions options;
//   options.docroot = dir.path();                  // default: an empty temporary folder
//   options.registryRoot = registry.root();        // a PrivateRegistry
//   options.extraArgs = {"--timeout", "2"};
//   HostServer server(options);
//   ASSERT_TRUE(server.ok()) << server.error() << server.stderrText();
//   ... requests to server.port() ...
//   int code = server.stop();     // closes its stdin: the server ends with ExitProcess(0)
//
// The server runs with --port 0 (a free port, read from its "listening on" line) and
// --exit-on-stdin-eof. Its stdout is collected (stdoutText()), its stderr goes to a file
// (stderrText()): that is where the module's diagnostics land. The destructor stops it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os_win32/unique_handles.h"
#include "tests/support/temp_dir.h"

namespace fcgitest {

struct HostOptions {
  std::string docroot;                 // default: an empty temporary folder
  std::string module;                  // default: fastcgi.dll beside the test program
  std::string registryRoot;            // --registry-root, when not empty
  std::vector<std::string> extraArgs;  // e.g. {"--service", "Probe", "--threads", "4"}
  // "NAME=value" entries that replace (or add to) the inherited environment of the server, and so
  // of the processes its module starts, e.g. {"TEMP=C:\\missing"}.
  std::vector<std::string> environment;
  int startTimeoutMs = 30000;
};

class HostServer {
 public:
  explicit HostServer(HostOptions options = {});
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& docroot() const { return docroot_; }

  // Closes the server's stdin and waits (up to `timeoutMs`) for it to end, killing it after
  // that. Returns its exit code (-1 when it had to be killed). Later calls return the same.
  int stop(int timeoutMs = 30000);
  // Writes `text` to the server's stdin (a command line such as "reload\n"); false when it could not.
  bool writeInput(const std::string& text);
  // Closes the server's stdin, which begins its stop, and does not wait.
  void requestStop() { stdinWrite_.reset(); }
  bool running() const;
  // The server's process (full access), e.g. for its handle count or its child processes.
  HANDLE process() const { return process_.get().hProcess; }
  std::string stdoutText() const;
  std::string stderrText() const;

  struct Output;  // the collected stdout, shared with its reader thread

 private:
  TempDir scratch_;
  std::string docroot_;
  std::string stderrPath_;
  std::string error_;
  int port_ = 0;
  int exitCode_ = -1;
  bool stopped_ = false;
  win::UniqueProcessInfo process_;
  win::UniqueFile stdinWrite_;
  std::shared_ptr<Output> output_;
};

}  // namespace fcgitest
