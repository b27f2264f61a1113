// The application table and request routing.
#include <atomic>
#include <cstring>
#include <memory>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/routing_rules.h"
#include "base/ascii.h"
#include "base/memory.h"
#include "base/text.h"
#include "os_win32/file_checks.h"
#include "os_win32/md5_digest.h"

Application* nextApplication(Application* application) {
  return application->next.load(std::memory_order_acquire);
}

// The caller holds applicationsLock, or is the only thread that appends (the registry load).
static void linkLast(ApplicationManager& manager, Application* application) {
  application->previous = manager.last;
  if (manager.last)
    manager.last->next.store(application, std::memory_order_release);
  else
    manager.first.store(application, std::memory_order_release);
  manager.last = application;
}

void appendApplication(ApplicationManager& manager, std::unique_ptr<Application> application) {
  os::MutexLock guard(manager.applicationsLock);
  linkLast(manager, application.release());
}

void freeApplications(ApplicationManager& manager) {
  os::MutexLock guard(manager.applicationsLock);
  Application* a = manager.first.exchange(nullptr);
  manager.last = nullptr;
  while (a) {
    Application* next = a->next.load();
    delete a;
    a = next;
  }
}

Application* findByBindPath(ApplicationManager& manager, const char* bindPath) {
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a))
    if (base::equalIgnoringAsciiCase(a->bindPath, bindPath)) return a;
  return nullptr;
}

namespace {

// Only a script that exists as a file gets an instance: every other name would add a record and
// processes that live until unload. A path too long for the instance's argument is refused too,
// since a cut path would name another script.
bool isInstantiable(const char* path) {
  return std::strlen(path) < sizeof(Application::args) && os::isExistingFile(path);
}

}  // namespace

std::unique_ptr<Application> makeInstance(const char* instanceName, const Application& model,
                                          const char* scriptPath) {
  std::unique_ptr<Application> instance = base::tryMake<Application>();
  if (!instance || !instance->isComplete()) return nullptr;
  if (!base::copyTextInto(instance->appPath, sizeof instance->appPath, model.appPath) ||
      !base::copyTextInto(instance->bindPath, sizeof instance->bindPath, instanceName))
    return nullptr;
  instance->startServers = model.startServers;
  instance->incrementServers = model.incrementServers;
  instance->maxServers = model.maxServers;
  instance->timeout = model.timeout;
  if (scriptPath) {
    if (!base::copyTextInto(instance->args, sizeof instance->args, scriptPath)) return nullptr;
    instance->argsIsScriptPath = true;
  }
  if (globalSettings.impersonate != 0 && !instance->environment.setEntry("_FCGI_NTAUTH_IMPERSONATE_=1"))
    return nullptr;
  return instance;
}

namespace {

// The instance serving `instanceName`, made from `model` unless one exists already; null when
// none exists and none could be made. The table's lock is held across the search and the link,
// so one script yields one instance.
Application* findOrCreateInstance(ApplicationManager& manager, const char* instanceName, const Application& model,
                                  const char* scriptPath, bool& created) {
  created = false;
  os::MutexLock guard(manager.applicationsLock);
  if (!guard.held()) return nullptr;
  auto next = [](Application* a) { return nextApplication(a); };
  if (Application* existing = findInstance(manager.first.load(std::memory_order_acquire), next, instanceName))
    return existing;
  std::unique_ptr<Application> instance = makeInstance(instanceName, model, scriptPath);
  if (!instance) return nullptr;
  Application* linked = instance.release();
  linkLast(manager, linked);
  created = true;
  return linked;
}

// Starts the first processes of a new instance; poolLock keeps a request's top-up out meanwhile.
// Processes that could not start are started by a later top-up, as for any pool.
void startInstancePool(Application& instance) {
  os::MutexLock pool(instance.poolLock);
  if (pool.held()) spawnServers(instance);
}

}  // namespace

const char* routeIn(ApplicationManager& manager, char* path) {
  PathCut cut = cutRequestPath(path);
  const char* result = nullptr;
  unsigned char digest[16];
  if (os::md5Digest(path, std::strlen(path), digest)) {
    char instanceName[kInstanceNameRoom];
    formatInstanceName(digest, instanceName);
    auto next = [](Application* a) { return nextApplication(a); };
    auto choice = chooseRoute(manager.first.load(std::memory_order_acquire), next, cut, instanceName);
    if (choice.kind == RouteChoice<Application>::Serve) {
      result = choice.node->bindPath;
    } else if (choice.kind == RouteChoice<Application>::Instantiate && isInstantiable(path)) {
      bool created = false;
      Application* instance = findOrCreateInstance(manager, instanceName, *choice.node,
                                                   choice.withScriptPath ? path : nullptr, created);
      if (instance && created) startInstancePool(*instance);
      if (instance) result = instance->bindPath;
    }
  }
  cut.restore();
  return result;
}
