// The process pools: starting, reaping and retiring, the monitor, and the stop at unload.
#include <cstdio>
#include <ctime>

#include "appmgr/application.h"
#include "appmgr/pool_rules.h"
#include "os_win32/os_fcgi.h"

namespace {

constexpr DWORD kMonitorPeriodMs = 10000;
// A TCP pool runs one process, which every request thread of the server may connect to at once:
// with a short queue the system refuses or resets the connections beyond it, and those requests
// fail. Pipes ignore the value.
constexpr int kListenBacklog = SOMAXCONN;
constexpr DWORD kUnloadPauseMs = 5000;
// How long the unload waits for a request thread still holding a pool; an abandoned lock counts as taken.
constexpr DWORD kUnloadPoolWaitMs = 30000;

// A process handle is signalled once the process has ended, whatever its exit code: a process
// that ends with code 259 (STILL_ACTIVE) must not count as running for ever.
bool isStillActive(const ServerProcess& process) {
  return ::WaitForSingleObject(process.processHandle.get(), 0) == WAIT_TIMEOUT;
}

// Takes a pool's lock only if no other thread holds it.
bool tryTakePool(Application& application) {
  DWORD r = ::WaitForSingleObject(application.poolLock.get(), 0);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

void releasePool(Application& application) { ::ReleaseMutex(application.poolLock.get()); }

void linkServer(Application& application, std::unique_ptr<ServerProcess> process) {
  win::MutexGuard guard(application.serversLock.get());
  application.servers.push_back(std::move(process));
}

// Unlinked under serversLock; the caller's owner closes the four handles.
std::unique_ptr<ServerProcess> unlinkServer(Application& application, size_t index) {
  win::MutexGuard guard(application.serversLock.get());
  std::unique_ptr<ServerProcess> process = std::move(application.servers[index]);
  application.servers.erase(application.servers.begin() + static_cast<std::ptrdiff_t>(index));
  return process;
}

HANDLE newInheritable(bool event) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return event ? ::CreateEventA(&inherit, TRUE, FALSE, nullptr) : ::CreateMutexA(&inherit, FALSE, nullptr);
}

void setHandleVariable(Application& application, const char* format, HANDLE handle) {
  char entry[260];
  std::snprintf(entry, sizeof entry, format, static_cast<long>(reinterpret_cast<intptr_t>(handle)));
  application.environment.setEntry(entry);
}

VOID CALLBACK countEnding(PVOID application, BOOLEAN) {
  static_cast<Application*>(application)->endings.fetch_add(1, std::memory_order_release);
}

// One process on a listening endpoint of its own. Failures are silent but for the endpoint's.
void startOneServer(Application& application) {
  int listenFd = OS_CreateLocalIpcFd(application.bindPath, kListenBacklog, 0);
  if (listenFd < 0) {
    std::fprintf(stderr, "Could not get ipc\n");
    return;
  }
  auto process = std::make_unique<ServerProcess>();
  process->shutdownEvent.reset(newInheritable(true));
  process->acceptMutex.reset(newInheritable(false));
  char commandLine[260];
  // Without its own block the child would inherit this process's environment and miss its handshake.
  if (process->shutdownEvent && process->acceptMutex && application.environment.block() &&
      buildCommandLine(application.appPath, application.args, application.argsIsScriptPath, commandLine,
                       sizeof commandLine)) {
    setHandleVariable(application, "_FCGI_SHUTDOWN_EVENT_=%ld", process->shutdownEvent.get());
    setHandleVariable(application, "_FCGI_MUTEX_=%ld", process->acceptMutex.get());
    PROCESS_INFORMATION info{};
    if (OS_SpawnChild(commandLine, listenFd, &info,
                      application.environment.block()) == 0) {
      process->processHandle.reset(info.hProcess);
      process->threadHandle.reset(info.hThread);
      process->processId = info.dwProcessId;
      process->threadId = info.dwThreadId;
      ::RegisterWaitForSingleObject(process->endWatch.put(), info.hProcess, countEnding, &application, INFINITE,
                                    WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD);
      linkServer(application, std::move(process));
      ++application.serverCount;
    }
  }
  OS_Close(listenFd);
}

// Waits, up to the fixed unload pause, for every process of every pool to end; the pause ends
// early only when there is nothing left to wait for.
void pauseForProcesses(ApplicationManager& manager) {
  const ULONGLONG deadline = ::GetTickCount64() + kUnloadPauseMs;
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a)) {
    for (const auto& process : a->servers) {
      ULONGLONG now = ::GetTickCount64();
      DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
      ::WaitForSingleObject(process->processHandle.get(), left);
    }
  }
}

}  // namespace

bool isExecutablePresent(const Application& application) {
  return ::GetFileAttributesA(application.appPath) != INVALID_FILE_ATTRIBUTES;
}

int spawnServers(Application& application) {
  if (!isExecutablePresent(application)) {
    std::fprintf(stderr, "%s is not executable\n", application.appPath);
    return 1;
  }
  const uint32_t attempts =
      processesToStart(application.serverCount, application.startServers, application.incrementServers);
  for (uint32_t i = 0; i < attempts && application.serverCount < application.maxServers; ++i)
    startOneServer(application);
  return 0;
}

// Whether any process of the pool has ended, asked for all of them in one wait per 64 handles
// instead of once per process: every request's top-up checks the whole pool.
bool anyServerEnded(const Application& application) {
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  const auto& servers = application.servers;
  for (size_t first = 0; first < servers.size(); first += MAXIMUM_WAIT_OBJECTS) {
    DWORD count = 0;
    for (size_t i = first; i < servers.size() && count < MAXIMUM_WAIT_OBJECTS; ++i)
      handles[count++] = servers[i]->processHandle.get();
    DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, 0);
    if (r != WAIT_TIMEOUT) return true;  // one has ended, or the wait failed: look at each
  }
  return false;
}

void unlinkEndedServers(Application& application) {
  if (!anyServerEnded(application)) return;
  for (size_t i = 0; i < application.servers.size();) {
    if (isStillActive(*application.servers[i]))
      ++i;
    else
      unlinkServer(application, i);
  }
}

void reapServers(Application& application) {
  unlinkEndedServers(application);
  application.serverCount = static_cast<uint32_t>(application.servers.size());
  retireSurplus(application.servers.begin(), application.servers.end(), application.serverCount,
                application.startServers, application.timeout, static_cast<uint32_t>(std::time(nullptr)),
                [](std::unique_ptr<ServerProcess>& p) -> uint32_t& { return p->surplusSince; },
                [](std::unique_ptr<ServerProcess>& p) { ::SetEvent(p->shutdownEvent.get()); });
}

void signalShutdown(Application& application) {
  for (const auto& process : application.servers) ::SetEvent(process->shutdownEvent.get());
}

void killServers(Application& application, bool processEnding) {
  application.quietAt.store(-1, std::memory_order_release);
  while (!application.servers.empty()) {
    ServerProcess& process = *application.servers.front();
    if (processEnding) (void)process.endWatch.release();
    if (isStillActive(process)) {
      std::fprintf(stderr, "Killing process [%d] [%s]\n", static_cast<int>(process.processId), application.bindPath);
      ::TerminateProcess(process.processHandle.get(), 1);
    }
    unlinkServer(application, 0);
  }
  application.serverCount = 0;
}

namespace {

bool isQuiet(const Application& application) {
  return application.quietAt.load(std::memory_order_acquire) ==
         static_cast<int64_t>(application.endings.load(std::memory_order_acquire));
}

// Under poolLock, after reaping and starting: `endingsBefore` is what `endings` was before the reap.
void noteQuiet(Application& application, uint32_t endingsBefore) {
  bool settled = application.serverCount == application.startServers;
  for (const auto& process : application.servers) settled = settled && process->endWatch.valid();
  application.quietAt.store(settled ? static_cast<int64_t>(endingsBefore) : -1, std::memory_order_release);
}

// Reaps, lets `change` start processes, and notes whether the pool is quiet; under poolLock.
template <typename Change>
void reapAndChange(Application& application, Change change) {
  const uint32_t endingsBefore = application.endings.load(std::memory_order_acquire);
  reapServers(application);
  change();
  noteQuiet(application, endingsBefore);
}

}  // namespace

void growPoolIn(ApplicationManager& manager, const char* bindPath) {
  if (!bindPath || !bindPath[0]) return;
  Application* application = findByBindPath(manager, bindPath);
  if (!application || !tryTakePool(*application)) return;
  reapAndChange(*application, [&] { spawnServers(*application); });
  releasePool(*application);
}

void topUpPoolIn(ApplicationManager& manager, const char* bindPath) {
  if (!bindPath || !bindPath[0]) return;
  Application* application = findByBindPath(manager, bindPath);
  if (!application || isQuiet(*application) || !tryTakePool(*application)) return;
  reapAndChange(*application, [&] {
    if (application->serverCount < application->startServers) spawnServers(*application);
  });
  releasePool(*application);
}

// A pool being changed by a request thread is reaped there; the next pass comes back to it.
void monitorPass(ApplicationManager& manager) {
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a)) {
    if (!tryTakePool(*a)) continue;
    reapAndChange(*a, [] {});
    releasePool(*a);
  }
}

DWORD WINAPI monitorThread(void* parameter) {
  ApplicationManager& manager = *static_cast<ApplicationManager*>(parameter);
  for (;;) {
    {
      // The loading thread holds passLock until the registry load is complete.
      win::MutexGuard pass(manager.passLock.get());
      if (!pass.held() || ::WaitForSingleObject(manager.stopEvent.get(), 0) != WAIT_TIMEOUT) break;
      monitorPass(manager);
      manager.completedPasses.fetch_add(1, std::memory_order_release);
    }
    if (::WaitForSingleObject(manager.stopEvent.get(), kMonitorPeriodMs) != WAIT_TIMEOUT) break;
  }
  return 0;
}

void stopAll(ApplicationManager& manager, bool processEnding) {
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a)) {
    win::MutexGuard pool(a->poolLock.get(), kUnloadPoolWaitMs);
    signalShutdown(*a);
  }
  pauseForProcesses(manager);
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a)) {
    win::MutexGuard pool(a->poolLock.get(), kUnloadPoolWaitMs);
    killServers(*a, processEnding);
  }
}
