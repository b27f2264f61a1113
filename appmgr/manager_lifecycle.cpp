// The single application manager of the process: built at module load, torn down at unload.
#include "appmgr/manager_lifecycle.h"

#include <atomic>

#include "appmgr/application.h"
#include "os_win32/os_fcgi.h"

namespace {

std::atomic<ApplicationManager*> theManager{nullptr};

// Bounds of the teardown's waits for the monitor; a pass only reaps, so they are generous.
constexpr DWORD kPassWaitMs = 30000;
constexpr DWORD kMonitorEndWaitMs = 30000;

void freeApplications(ApplicationManager& manager) {
  win::MutexGuard guard(manager.applicationsLock.get());
  Application* a = manager.first.exchange(nullptr);
  manager.last = nullptr;
  while (a) {
    Application* next = a->next.load();
    delete a;
    a = next;
  }
}

}  // namespace

ApplicationManager* currentManager() { return theManager.load(std::memory_order_acquire); }

void announceInterface() { ::SetEnvironmentVariableA("FCGI_INTERFACE", "NSAPI"); }

void startApplicationManager() {
  if (currentManager()) return;
  announceInterface();
  readModuleSettings();

  auto* manager = new ApplicationManager;
  manager->applicationsLock.reset(::CreateMutexA(nullptr, FALSE, nullptr));
  // Owned by this thread until the registry load is complete: the monitor's first pass waits for it.
  manager->passLock.reset(::CreateMutexA(nullptr, TRUE, nullptr));
  OS_LibInit(nullptr);
  manager->stopEvent.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  manager->monitorThread.reset(::CreateThread(nullptr, 0, monitorThread, manager, 0, nullptr));
  loadApplications(*manager);
  ::ReleaseMutex(manager->passLock.get());
  theManager.store(manager, std::memory_order_release);
}

void stopApplicationManager(bool processEnding) {
  ApplicationManager* manager = theManager.exchange(nullptr);
  if (!manager) return;
  ::SetEvent(manager->stopEvent.get());
  bool passFinished;
  {
    // At process end the monitor may have been ended inside a pass: its lock is then abandoned.
    win::MutexGuard pass(manager->passLock.get(), kPassWaitMs);
    passFinished = pass.held();
    stopAll(*manager, processEnding);
    OS_LibShutdown();
    if (passFinished) freeApplications(*manager);
  }
  // The monitor wakes on the stop event, or takes passLock, sees the event and ends; until it has
  // ended it may still touch the manager's event and lock, which then stay.
  if (passFinished && ::WaitForSingleObject(manager->monitorThread.get(), kMonitorEndWaitMs) == WAIT_OBJECT_0)
    delete manager;
}
