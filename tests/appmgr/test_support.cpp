/*
 * Tracks the pool_child.exe processes of a test through files named after their process ids. The
 * constructor publishes a fresh folder in the environment, so it must run before the processes
 * start. The queries read the folder anew on each call, and the destructor uses them to end what
 * still runs.
 */
#include "tests/appmgr/test_support.h"

#include <cstdlib>

namespace appmgr_test {

std::string binFolder() { return fcgitest::programFolder(); }

std::string childPath() { return binFolder() + "\\pool_child.exe"; }

PidFolder::PidFolder() : path_(makeTempFolder("pids")) {
  SetEnvironmentVariableA("APPMGR_PID_FOLDER", path_.c_str());
}

// The processes are ended first, because finding them needs the files that removeTree deletes.
PidFolder::~PidFolder() {
  for (DWORD pid : livePids()) terminateProcess(pid);
  SetEnvironmentVariableA("APPMGR_PID_FOLDER", nullptr);
  removeTree(path_);
}

std::vector<DWORD> PidFolder::pids() const {
  std::vector<DWORD> result;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((path_ + "\\*.pid").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return result;
  do {
    // The conversion stops at the dot: "1234.pid" gives 1234.
    result.push_back(static_cast<DWORD>(std::strtoul(found.cFileName, nullptr, 10)));
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return result;
}

namespace {

// Joins the two 32-bit halves so that times compare as one number.
ULONGLONG asNumber(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether `pid` is still the process that wrote `pidFile`: process ids are reused, and a process
// that started after the file was written is another one (of another test, as like as not).
bool wroteFile(DWORD pid, const std::string& pidFile) {
  win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created, exited, kernel, user;
  WIN32_FILE_ATTRIBUTE_DATA file;
  // A process that cannot be queried, or a file that is gone, counts as no match, so the
  // destructor leaves that process alone.
  if (!process || !GetProcessTimes(process.get(), &created, &exited, &kernel, &user) ||
      !GetFileAttributesExA(pidFile.c_str(), GetFileExInfoStandard, &file))
    return false;
  return asNumber(created) <= asNumber(file.ftLastWriteTime);
}

}  // namespace

std::vector<DWORD> PidFolder::livePids() const {
  std::vector<DWORD> result;
  for (DWORD pid : pids())
    if (isProcessAlive(pid) && wroteFile(pid, path_ + "\\" + std::to_string(pid) + ".pid")) result.push_back(pid);
  return result;
}

std::string PidFolder::reportOf(DWORD pid) const {
  return fcgitest::readFile(path_ + "\\" + std::to_string(pid) + ".pid");
}

std::string PidFolder::handlesOf(DWORD pid) const {
  return fcgitest::readFile(path_ + "\\" + std::to_string(pid) + ".handles");
}

::testing::AssertionResult PidFolder::waitForReports(size_t count, DWORD timeoutMs) const {
  // The folder is listed again at each check; more reports than asked for also end the wait.
  return fcgitest::waitUntil([&] { return pids().size() >= count; }, static_cast<int>(timeoutMs),
                             std::to_string(count) + " pool_child processes to report");
}

}  // namespace appmgr_test
