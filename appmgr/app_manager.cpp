// The request path's entries into the application manager.
#include "appmgr/app_manager.h"

#include "appmgr/application.h"
#include "os_win32/clock.h"

GlobalSettings globalSettings;

const char* route(char* path, RouteMiss* miss) {
  RouteMiss why = RouteMiss::NoApplication;
  ApplicationManager* manager = currentManager();
  const char* bindPath = manager && path ? routeIn(*manager, path, why) : nullptr;
  if (miss) *miss = bindPath ? RouteMiss::None : why;
  return bindPath;
}

void topUpPool(const char* bindPath) {
  if (ApplicationManager* manager = currentManager()) topUpPoolIn(*manager, bindPath);
}

void growPool(const char* bindPath) {
  if (ApplicationManager* manager = currentManager()) growPoolIn(*manager, bindPath);
}

Application* poolOf(const char* bindPath) {
  ApplicationManager* manager = currentManager();
  return manager && bindPath && bindPath[0] ? findByBindPath(*manager, bindPath) : nullptr;
}

uint32_t poolRetryAfterSeconds(const char* bindPath) {
  const Application* application = poolOf(bindPath);
  return application ? retryAfterSeconds(*application, os::tickCountMs()) : 0;
}

bool stopPoolProcess(const char* bindPath, uint32_t processId) {
  Application* application = poolOf(bindPath);
  return application && tellServerToStop(*application, processId);
}

bool killPoolProcess(const char* bindPath, uint32_t processId) {
  Application* application = poolOf(bindPath);
  return application && killServer(*application, processId);
}

void countRequest(const char* bindPath, FailureCause cause) {
  Application* application = poolOf(bindPath);
  if (!application) return;
  if (cause == FailureCause::None)
    application->counters.requestsServed.fetch_add(1, std::memory_order_relaxed);
  else
    application->counters.countFailure(cause, os::tickCountMs());
}

const char* poolDocumentRoot(const char* bindPath) {
  const Application* application = poolOf(bindPath);
  return application && application->documentRoot[0] != '\0' ? application->documentRoot : nullptr;
}

uint32_t poolActivityTimeout(const char* bindPath) {
  const Application* application = poolOf(bindPath);
  return application ? application->dispatch.activityTimeout : globalSettings.dispatch.activityTimeout;
}
