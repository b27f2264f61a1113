#include "tests/support/processes.h"

#include <atomic>

#include "os_win32/unique_handles.h"
#include "tests/support/temp_dir.h"

namespace fcgitest {

std::string uniqueName(const char* stem) {
  static std::atomic<unsigned> counter{0};
  return std::string(stem) + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

bool isProcessAlive(DWORD pid) {
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
  DWORD code = 0;
  return process && ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

bool waitForProcessEnd(DWORD pid, DWORD timeoutMs, DWORD* exitCode) {
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) return true;
  if (::WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  if (exitCode) ::GetExitCodeProcess(process.get(), exitCode);
  return true;
}

void terminateProcess(DWORD pid, UINT exitCode) {
  win::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  ::TerminateProcess(process.get(), exitCode);
  ::WaitForSingleObject(process.get(), 30000);
}

int runCaptured(const std::string& commandLine, std::string& output, DWORD timeoutMs) {
  TempDir folder;
  const std::string outputPath = folder.file("output.txt");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueFile outputFile(::CreateFileA(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outputFile.get();
  startup.hStdError = outputFile.get();
  std::string line = commandLine;
  win::UniqueProcessInfo info;
  int result = -1;
  if (::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, info.put())) {
    if (::WaitForSingleObject(info.get().hProcess, timeoutMs) == WAIT_OBJECT_0) {
      DWORD code = 0;
      ::GetExitCodeProcess(info.get().hProcess, &code);
      result = static_cast<int>(code);
    } else {
      ::TerminateProcess(info.get().hProcess, 1);
      ::WaitForSingleObject(info.get().hProcess, 30000);
    }
  }
  outputFile.reset();
  output = readFile(outputPath);
  return result;
}

}  // namespace fcgitest
