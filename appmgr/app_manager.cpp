// The request path's entries into the application manager.
#include "appmgr/app_manager.h"

#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/server_pool.h"
#include "os_win32/clock.h"

Application* route(char* path, RouteMiss* miss) {
  RouteMiss why = RouteMiss::NoApplication;
  ApplicationManager* manager = currentManager();
  Application* application = manager && path ? routeIn(*manager, path, why) : nullptr;
  if (miss) *miss = application ? RouteMiss::None : why;
  return application;
}

const char* bindPathOf(const Application& application) { return application.bindPath; }

Dispatcher* dispatcherOf(Application* application) { return application ? &application->dispatcher : nullptr; }

void topUpPool(Application& application) { topUpPoolOf(application); }

void growPool(Application& application) { (void)growPoolOf(application); }

Application* poolOf(const char* bindPath) {
  ApplicationManager* manager = currentManager();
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
