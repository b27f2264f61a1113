#include "os_win32/child_process.h"

#include <winsock2.h>
#include <windows.h>

#include "os_win32/os_fcgi.h"

static_assert(os::kLongestListenBacklog == SOMAXCONN, "the system's longest listening queue");
static_assert(os::kMostProcessesPerWait == MAXIMUM_WAIT_OBJECTS, "one wait's handles");

namespace os {
namespace {

VOID CALLBACK countEnding(PVOID endings, BOOLEAN) {
  static_cast<std::atomic<uint32_t>*>(endings)->fetch_add(1, std::memory_order_release);
}

}  // namespace

ChildProcess::~ChildProcess() {
  // Returns only once a count in progress has finished.
  if (watch_) ::UnregisterWaitEx(watch_, INVALID_HANDLE_VALUE);
  if (thread_) ::CloseHandle(thread_);
  if (process_) ::CloseHandle(process_);
}

bool ChildProcess::isRunning() const noexcept {
  return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

bool ChildProcess::waitForEnd(uint32_t timeoutMs) const noexcept {
  return !process_ || ::WaitForSingleObject(process_, timeoutMs) != WAIT_TIMEOUT;
}

void ChildProcess::terminate(uint32_t exitCode) const noexcept {
  if (process_) ::TerminateProcess(process_, exitCode);
}

bool ChildProcess::watchEnd(std::atomic<uint32_t>& endings) noexcept {
  if (!process_ || watch_) return false;
  HANDLE watch = nullptr;
  if (!::RegisterWaitForSingleObject(&watch, process_, countEnding, &endings, INFINITE,
                                     WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD))
    return false;
  watch_ = watch;
  return true;
}

bool startChild(char* commandLine, int listenFd, char* environment, ChildProcess& child) noexcept {
  if (child.valid()) return false;
  PROCESS_INFORMATION info{};
  if (OS_SpawnChild(commandLine, listenFd, &info, environment) != 0) return false;
  child.process_ = info.hProcess;
  child.thread_ = info.hThread;
  child.processId_ = info.dwProcessId;
  child.threadId_ = info.dwThreadId;
  return true;
}

bool anyHasEnded(const ChildProcess* const processes[], size_t count) noexcept {
  if (count == 0) return false;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  DWORD held = 0;
  for (size_t i = 0; i < count && held < MAXIMUM_WAIT_OBJECTS; ++i) handles[held++] = processes[i]->process_;
  return ::WaitForMultipleObjects(held, handles, FALSE, 0) != WAIT_TIMEOUT;
}

}  // namespace os
