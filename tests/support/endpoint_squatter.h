// endpoint_squatter.exe (beside the tests) in a child process: an impostor that takes an
// endpoint meant for the module's processes, and what reached it. Ended with its owner.
//
//   fcgitest::EndpointSquatter squatter("tcp", "8000");
//   ASSERT_TRUE(squatter.ready()) << squatter.why();
//   ... requests ...
//   EXPECT_EQ(squatter.accepted(), 0u);
#pragma once

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os_win32/unique_handles.h"
#include "tests/support/wait_until.h"

namespace fcgitest {

class EndpointSquatter {
 public:
  // `mode`: pipe-first, pipe-grab (with a full pipe name) or tcp (with a port).
  EndpointSquatter(const std::string& mode, const std::string& target) {
    char module[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string folder(module, length);
    folder = folder.substr(0, folder.find_last_of("\\/"));
    char temp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, temp);
    static int serial = 0;
    report_ = std::string(temp) + "squatter-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(++serial) + ".txt";
    ::DeleteFileA(report_.c_str());
    std::string line = "\"" + folder + "\\endpoint_squatter.exe\" \"" + report_ + "\" " + mode + " \"" + target + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
      why_ = "could not start " + line;
      return;
    }
    process_.reset(started.hProcess);
    ::CloseHandle(started.hThread);
    pid_ = started.dwProcessId;
    if (!waitUntil([&] { return reportText().rfind("ready", 0) == 0 || ::WaitForSingleObject(process_.get(), 0) == 0; },
                   30000))
      why_ = "no report within 30 s";
    DWORD code = 0;
    if (::GetExitCodeProcess(process_.get(), &code) && code != STILL_ACTIVE)
      why_ = "it ended with exit code " + std::to_string(code) + " (2: it could not take the endpoint)";
  }
  ~EndpointSquatter() {
    if (process_) {
      ::TerminateProcess(process_.get(), 0);
      ::WaitForSingleObject(process_.get(), 10000);
    }
    ::DeleteFileA(report_.c_str());
  }
  EndpointSquatter(const EndpointSquatter&) = delete;
  EndpointSquatter& operator=(const EndpointSquatter&) = delete;

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  DWORD pid() const { return pid_; }
  unsigned long accepted() const { return figure("accepted="); }
  unsigned long bytes() const { return figure("bytes="); }

  std::string reportText() const {
    win::UniqueFile file(::CreateFileA(report_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return "";
    char text[256];
    DWORD got = 0;
    if (!::ReadFile(file.get(), text, sizeof text - 1, &got, nullptr)) return "";
    return std::string(text, got);
  }

 private:
  unsigned long figure(const char* name) const {
    const std::string text = reportText();
    const size_t at = text.find(name);
    return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + std::strlen(name), nullptr, 10);
  }

  std::string report_;
  std::string why_;
  win::UniqueHandle process_;
  DWORD pid_ = 0;
};

}  // namespace fcgitest
