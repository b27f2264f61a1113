// The single application manager of the process: built at module load, torn down at unload.
#include "appmgr/manager_lifecycle.h"

#include <atomic>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/reload.h"
#include "appmgr/server_pool.h"
#include "base/memory.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/process_environment.h"
#include "os_win32/registry_key.h"

namespace {

std::atomic<ApplicationManager*> theManager{nullptr};

// Bounds of the teardown's waits for the monitor; a pass only reaps, so they are generous.
constexpr uint32_t kPassWaitMs = 30000;
constexpr uint32_t kMonitorEndWaitMs = 30000;

}  // namespace

ApplicationManager* currentManager() { return theManager.load(std::memory_order_acquire); }

void announceInterface() { os::setProcessVariable("FCGI_INTERFACE", "NSAPI"); }

void startApplicationManager() {
  if (currentManager()) return;
  announceInterface();
  // The configuration key as it is named now is the one every reload reads; its parent is pinned,
  // since the key itself may be deleted and made again (an import) while the module runs.
  (void)os::pinLocalMachine(kConfigurationParent);
  readModuleSettings();

  std::unique_ptr<ApplicationManager> manager = base::tryMake<ApplicationManager>();
  if (!manager) return;
  {
    // Held by this thread until the registry load is complete: the monitor's first pass waits for it.
    os::MutexLock loading(manager->passLock);
    OS_LibInit(nullptr);
    // Without its event the monitor stops at once, as it would when told to.
    (void)manager->stopEvent.create();
    (void)manager->monitor.start(monitorThread, manager.get());
    loadApplications(*manager);
  }
  theManager.store(manager.release(), std::memory_order_release);
}

void stopApplicationManager(bool processEnding) {
  ApplicationManager* manager = theManager.exchange(nullptr);
  if (!manager) return;
  manager->stopEvent.set();
  // The records are freed only when neither the monitor nor a request thread may still be in one:
  // the monitor's pass has ended, and every pool's lock was had.
  bool freed = false;
  auto stop = [&] {
    const bool everyPool = stopAll(*manager, processEnding);
    OS_LibShutdown();
    return everyPool;
  };
  // At process end the monitor may have been ended inside a pass: its lock is then abandoned.
  const bool passFinished = os::withMutexWithin(manager->passLock, kPassWaitMs, [&](const os::MutexLock&) {
    if (!stop()) return;
    freeApplications(*manager);
    freed = true;
  });
  if (!passFinished) (void)stop();
  // The monitor wakes on the stop event, or takes passLock, sees the event and ends; until it has
  // ended it may still touch the manager's event and lock, which then stay.
  if (freed && manager->monitor.joinFor(kMonitorEndWaitMs)) {
    delete manager;
    os::unpinLocalMachine();
  }
}

void requestReload() {
  if (ApplicationManager* manager = currentManager()) manager->reloadAsked.store(true);
}
