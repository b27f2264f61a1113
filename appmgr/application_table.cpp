// The application table and request routing.
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/routing_rules.h"

Application::Application()
    : serversLock(::CreateMutexA(nullptr, FALSE, nullptr)), poolLock(::CreateMutexA(nullptr, FALSE, nullptr)) {}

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
  win::MutexGuard guard(manager.applicationsLock.get());
  linkLast(manager, application.release());
}

Application* findByBindPath(ApplicationManager& manager, const char* bindPath) {
  for (Application* a = manager.first.load(std::memory_order_acquire); a; a = nextApplication(a))
    if (sameTextIgnoringCase(a->bindPath, bindPath)) return a;
  return nullptr;
}

namespace {

// One provider for the process, acquired at the first digest and kept: acquiring one reads the
// machine's cryptography configuration, too costly for every request.
HCRYPTPROV digestProvider() {
  static std::atomic<HCRYPTPROV> shared{0};
  HCRYPTPROV provider = shared.load(std::memory_order_acquire);
  if (provider) return provider;
  if (!::CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
  HCRYPTPROV expected = 0;
  if (!shared.compare_exchange_strong(expected, provider)) {
    ::CryptReleaseContext(provider, 0);
    return expected;
  }
  return provider;
}

bool md5Digest(const char* bytes, size_t length, unsigned char digest[16]) {
  HCRYPTPROV provider = digestProvider();
  HCRYPTHASH hash = 0;
  if (!provider || !::CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) return false;
  DWORD size = 16;
  bool done = ::CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes), static_cast<DWORD>(length), 0) &&
              ::CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == 16;
  ::CryptDestroyHash(hash);
  return done;
}

// Only a script that exists as a file gets an instance: every other name would add a record and
// processes that live until unload. A path too long for the instance's argument is refused too,
// since a cut path would name another script.
bool isInstantiable(const char* path) {
  if (std::strlen(path) >= sizeof(Application::args)) return false;
  DWORD attributes = ::GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void copyText(char* out, size_t room, const char* text) {
  size_t length = std::strlen(text);
  if (length >= room) length = room - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

std::unique_ptr<Application> makeInstance(const char* instanceName, const Application& model,
                                          const char* scriptPath) {
  auto instance = std::make_unique<Application>();
  copyText(instance->appPath, sizeof instance->appPath, model.appPath);
  instance->startServers = model.startServers;
  instance->incrementServers = model.incrementServers;
  instance->maxServers = model.maxServers;
  instance->timeout = model.timeout;
  if (scriptPath) {
    copyText(instance->args, sizeof instance->args, scriptPath);
    instance->argsIsScriptPath = true;
  }
  copyText(instance->bindPath, sizeof instance->bindPath, instanceName);
  if (globalSettings.impersonate != 0) instance->environment.setEntry("_FCGI_NTAUTH_IMPERSONATE_=1");
  return instance;
}

namespace {

// The instance serving `instanceName`, made from `model` unless one exists already. The table's
// lock is held across the search and the link, so one script yields one instance.
Application* findOrCreateInstance(ApplicationManager& manager, const char* instanceName, const Application& model,
                                  const char* scriptPath, bool& created) {
  created = false;
  win::MutexGuard guard(manager.applicationsLock.get());
  auto next = [](Application* a) { return nextApplication(a); };
  if (Application* existing = findInstance(manager.first.load(std::memory_order_acquire), next, instanceName))
    return existing;
  std::unique_ptr<Application> instance = makeInstance(instanceName, model, scriptPath);
  Application* linked = instance.release();
  linkLast(manager, linked);
  created = true;
  return linked;
}

// Starts the first processes of a new instance; poolLock keeps a request's top-up out meanwhile.
void startInstancePool(Application& instance) {
  win::MutexGuard pool(instance.poolLock.get());
  spawnServers(instance);
}

}  // namespace

const char* routeIn(ApplicationManager& manager, char* path) {
  PathCut cut = cutRequestPath(path);
  const char* result = nullptr;
  unsigned char digest[16];
  if (md5Digest(path, std::strlen(path), digest)) {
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
      if (created) startInstancePool(*instance);
      result = instance->bindPath;
    }
  }
  cut.restore();
  return result;
}
