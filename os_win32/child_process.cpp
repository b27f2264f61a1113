#include "os_win32/child_process.h"

#include <winsock2.h>
#include <windows.h>

#include "os_win32/spawn.h"

static_assert(os::kLongestListenBacklog == SOMAXCONN, "the system's longest listening queue");
static_assert(os::kMostProcessesPerWait == MAXIMUM_WAIT_OBJECTS, "one wait's handles");
static_assert(os::kExitLibraryNotFound == static_cast<uint32_t>(STATUS_DLL_NOT_FOUND), "the loader's missing-library code");
static_assert(sizeof(os::ChildStart::handed) / sizeof(os::ChildStart::handed[0]) == transport::kMostHandedHandles,
              "every handed handle fits the spawn's list");

namespace os {
namespace {

VOID CALLBACK countEnding(PVOID endings, BOOLEAN) {
  static_cast<std::atomic<uint32_t>*>(endings)->fetch_add(1, std::memory_order_release);
}

// The grace has passed (`timedOut`) with the process still running: it is ended, and counted.
VOID CALLBACK endAfterGrace(PVOID grace, BOOLEAN timedOut) {
  if (!timedOut) return;
  auto* end = static_cast<ChildProcess::GraceEnd*>(grace);
  if (::TerminateProcess(static_cast<HANDLE>(end->process), 1) && end->killed)
    end->killed->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

ChildProcess::~ChildProcess() {
  // Returns only once a count in progress has finished.
  if (watch_) ::UnregisterWaitEx(watch_, INVALID_HANDLE_VALUE);
  if (graceEnd_) ::UnregisterWaitEx(graceEnd_, INVALID_HANDLE_VALUE);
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

bool ChildProcess::terminateAfter(uint32_t graceMs, std::atomic<uint32_t>* killed) noexcept {
  if (!process_ || graceEnd_) return graceEnd_ != nullptr;
  grace_ = GraceEnd{process_, killed};
  HANDLE wait = nullptr;
  if (!::RegisterWaitForSingleObject(&wait, process_, endAfterGrace, &grace_, graceMs,
                                     WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD))
    return false;
  graceEnd_ = wait;
  return true;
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

bool ChildProcess::endOf(ProcessEnd& end) const noexcept {
  if (isRunning() || !process_) return false;
  DWORD code = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetExitCodeProcess(process_, &code)) code = 0;
  end.exitCode = code;
  end.livedMs = 0;
  if (::GetProcessTimes(process_, &created, &exited, &kernel, &user)) {
    auto ticks = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    const uint64_t lived = ticks(exited) > ticks(created) ? (ticks(exited) - ticks(created)) / 10000 : 0;
    end.livedMs = lived > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(lived);
  }
  return true;
}

bool startChild(const ChildStart& start, ChildProcess& child, uint32_t& systemError) noexcept {
  systemError = 0;
  if (child.valid()) {
    systemError = ERROR_INVALID_PARAMETER;
    return false;
  }
  HANDLE handed[transport::kMostHandedHandles];
  size_t handedCount = 0;
  for (const InheritableHandle* handle : start.handed)
    if (handle && handle->valid()) handed[handedCount++] = handle->get();
  PROCESS_INFORMATION info{};
  if (!transport::SpawnChildInJob(start.commandLine, start.listenFd, start.environment, handed, handedCount, &info)) {
    systemError = ::GetLastError();
    return false;
  }
  for (const InheritableHandle* handle : start.handed)
    if (handle) handle->keepToThisProcess();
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
