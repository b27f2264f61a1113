// The request path's entries into the application manager.
#include "appmgr/app_manager.h"

#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/server_pool.h"
#include "os_win32/clock.h"

namespace {

// Routings a request tries when reloads retire its choice each time; one suffices but for a
// reload that lands between the routing and the count.
constexpr int kRouteTries = 4;

}  // namespace

Application* route(char* path, RouteMiss* miss) {
  RouteMiss why = RouteMiss::NoApplication;
  ApplicationManager* manager = currentManager();
  Application* application = nullptr;
  for (int tries = 0; manager && path && tries < kRouteTries; ++tries) {
    application = routeIn(*manager, path, why);
    if (!application) break;
    // Counted, then looked at again (both sequentially consistent): the monitor stops a retired
    // pool only once it has read no request in flight after the switch, so a request it missed
    // sees the switch here and routes again by the new table.
    application->requestsInFlight.fetch_add(1);
    if (isInForce(*manager, *application)) break;
    releaseRoute(application);
    application = nullptr;
  }
  if (miss) *miss = application ? RouteMiss::None : why;
  return application;
}

void releaseRoute(Application* application) {
  if (application) application->requestsInFlight.fetch_sub(1);
}

const char* bindPathOf(const Application& application) { return application.bindPath; }

Dispatcher* dispatcherOf(Application* application) { return application ? &application->dispatcher : nullptr; }

void topUpPool(Application& application) { topUpPoolOf(application); }

void growPool(Application& application) { (void)growPoolOf(application); }

Application* poolOf(const char* bindPath) {
  ApplicationManager* manager = currentManager();
  // An empty bind path has to be turned away here: templates carry an empty bindPath, so the table
  // search would return the first template, which is a model for instances and has no endpoint of
  // its own.
  return manager && bindPath && bindPath[0] ? findByBindPath(*manager, bindPath) : nullptr;
}

uint32_t poolRetryAfterSeconds(const Application* application) {
  return application ? retryAfterSeconds(*application, os::tickCountMs()) : 0;
}

bool stopPoolProcess(Application& application, uint32_t processId) { return tellServerToStop(application, processId); }

bool killPoolProcess(Application& application, uint32_t processId) { return killServer(application, processId); }

void countRequest(Application* application, FailureCause cause) {
  if (!application) return;
  if (cause == FailureCause::None)
    application->counters.requestsServed.fetch_add(1, std::memory_order_relaxed);
  else
    application->counters.countFailure(cause, os::tickCountMs());
}

const char* poolDocumentRoot(const Application* application) {
  return application && application->documentRoot[0] != '\0' ? application->documentRoot : nullptr;
}

uint32_t poolActivityTimeout(const Application* application) {
  return application ? application->dispatch.activityTimeout : globalSettings.dispatch.activityTimeout;
}
