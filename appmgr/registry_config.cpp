// Configuration from HKEY_LOCAL_MACHINE\SOFTWARE\FASTCGI, read once at module load.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/pool_rules.h"
#include "appmgr/registry_config.h"
#include "appmgr/registry_observer.h"
#include "appmgr/stored_value.h"
#include "appmgr/server_pool.h"
#include "appmgr/registry_values.h"
#include "appmgr/remote_servers.h"  // [servers]
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "os_win32/bind_path.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/registry_key.h"

namespace {

constexpr const char* kRootKey = kConfigurationKey;

// Queries of one open key; what a value counts as is decided by the rules in registry_values,
// and each verdict goes to the observer, when there is one.
class ValueReader {
 public:
  // The reader borrows the key and the name, so both must outlive it; the root key goes by the
  // empty name.
  ValueReader(const os::RegistryKey& key, const char* keyName, RegistryObserver* observer)
      : key_(key), keyName_(keyName), observer_(observer) {}

  registry::StoredValue query(const char* name, unsigned char* buffer, size_t room) const {
    return storedValue(key_, name, buffer, room);
  }

  // The stored value is judged twice from one query: dwordFault for the observer, dwordValue for
  // the caller. An unusable value comes back empty, and the caller picks the default, such as 0
  // for Filter or 1 for Impersonate.
  std::optional<uint32_t> dword(const char* name) const {
    unsigned char buffer[4] = {};
    registry::StoredValue value = query(name, buffer, sizeof buffer);
    tell(name, value, registry::kTypeDword, sizeof buffer, registry::dwordFault(value));
    return registry::dwordValue(value);
  }

  // Two sizes are at work: the local buffer takes the raw value, while `room` is what the caller's
  // field can hold and what the verdict is based on. Callers empty the field themselves after a
  // false.
  bool text(const char* name, char* out, size_t room) const {
    unsigned char buffer[registry::kTextRoom];
    registry::StoredValue value = query(name, buffer, sizeof buffer);
    tell(name, value, registry::kTypeSz, room, registry::textFault(value, room));
    return registry::textValue(value, out, room);
  }

  // The caller supplies the buffer and must keep it alive while it uses the returned view.
  std::optional<std::string_view> binary(const char* name, unsigned char* buffer, size_t room) const {
    registry::StoredValue value = query(name, buffer, room);
    tell(name, value, registry::kTypeBinary, room, registry::binaryFault(value));
    return registry::binaryText(value);
  }

  RegistryObserver* observer() const { return observer_; }
  const char* keyName() const { return keyName_; }

 private:
  void tell(const char* name, const registry::StoredValue& value, uint32_t acceptedType, size_t room,
            registry::ValueFault fault) const {
    if (observer_) observer_->valueRead(keyName_, name, value, acceptedType, room, fault);
  }

  const os::RegistryKey& key_;
  const char* keyName_;
  RegistryObserver* observer_;
};

// Applies the entries of the Environment value; false when memory ran out for one that is an
// entry (the application is then left out: its processes would miss what was configured).
bool applyEnvironmentValue(const ValueReader& values, Application& application) {
  unsigned char buffer[registry::kListRoom];
  auto text = values.binary("Environment", buffer, sizeof buffer);
  if (!text) return true;
  std::string_view rest = *text, entry;
  // With the entries FOO=1, BAR and BAZ=, FOO is set to "1", BAR is reported as not applied and
  // passed over, and BAZ is set to an empty value. What cannot be taken as an entry stays in
  // `rest` and is reported after the loop.
  while (registry::takeEnvironmentEntry(rest, entry)) {
    std::string_view name, value;
    const bool isEntry = splitEntryText(entry, name, value);
    const bool applied = isEntry && application.environment.setVariable(name, value);
    if (values.observer()) values.observer()->environmentEntry(values.keyName(), entry, applied);
    // The split has already ruled out an empty name, so a refusal here means the block could not
    // be edited, and the whole application is given up.
    if (isEntry && !applied) return false;
  }
  if (values.observer() && !rest.empty())
    values.observer()->tailIgnored(values.keyName(), "Environment", registry::IgnoredTail{rest, false});
  return true;
}

// The entries the module adds to every configured application's block; false when memory ran out.
bool addModuleEntries(Application& application) {
  // Only the first "=" splits, so the version text is the value as a whole. The second entry
  // depends on globalSettings.impersonate, which loadApplications must therefore have set before
  // it loads an application.
  return application.environment.setEntry("FCGI_SERVER_VERSION=2.2.2 0.5.2 beta") &&
         (globalSettings.impersonate == 0 || application.environment.setEntry("_FCGI_NTAUTH_IMPERSONATE_=1"));
}

registry::DispatchValues readDispatchValues(const ValueReader& values) {
  registry::DispatchValues read;
  read.keepConnections = values.dword("KeepConnections");
  read.queueTimeout = values.dword("QueueTimeout");
  read.activityTimeout = values.dword("ActivityTimeout");
  read.requestTimeout = values.dword("RequestTimeout");
  read.maxRequests = values.dword("MaxRequests");
  read.connectTimeout = values.dword("ConnectTimeout");
  return read;
}

// A process count above the module's bound: one line, with what is used instead. `key` is "" for
// the root key.
void reportRefusedCount(const char* key, const char* name, const std::optional<uint32_t>& stored, bool refused,
                        uint32_t used) {
  if (!refused) return;
  char subject[64];
  if (key[0] == '\0')
    std::snprintf(subject, sizeof subject, "Module-wide");
  else
    std::snprintf(subject, sizeof subject, "Application [%s]:", key);
  base::logLine(base::LogLevel::Error,
                "%s %s %lu is refused (above %lu, the most processes the module runs); it counts as missing, and %lu "
                "is used\n",
                subject, name, static_cast<unsigned long>(stored.value_or(0)), static_cast<unsigned long>(kMostProcesses),
                static_cast<unsigned long>(used));
}

// The refused counts of one key's pool values (module-wide or an application's); the check
// hears of them through the origins instead.
template <typename Values>
void reportRefusedCounts(const char* key, const Values& read, const registry::PoolOrigins& origins,
                         const registry::PoolCounts& used, RegistryObserver* observer) {
  if (observer) return;
  reportRefusedCount(key, "StartServers", read.startServers, origins.refused.startServers, used.startServers);
  reportRefusedCount(key, "IncrementServers", read.incrementServers, origins.refused.incrementServers,
                     used.incrementServers);
  reportRefusedCount(key, "MaxServers", read.maxServers, origins.refused.maxServers, used.maxServers);
}

// A subkey that is not loaded: the check hears of it, the module's own load writes one line.
void reportLeftOut(const char* name, RegistryObserver::LeftOut why, const char* reason, RegistryObserver* observer) {
  if (observer)
    observer->subkeyLeftOut(name, why);
  else
    base::logLine(base::LogLevel::Error, "Application [%s] not loaded: %s\n", name, reason);
}

// Why AppPath does not count, as the load's line says it.
std::string appPathFaultText(const os::RegistryKey& key) {
  unsigned char buffer[registry::kTextRoom];
  registry::StoredValue value = storedValue(key, "AppPath", buffer, sizeof buffer);
  switch (registry::textFault(value, sizeof buffer)) {
    case registry::ValueFault::WrongType:
      return "its AppPath is not of type REG_SZ (stored as type " + std::to_string(value.type) + ")";
    case registry::ValueFault::TooLong: return "its AppPath is longer than 259 characters";
    default: return "it has no AppPath";
  }
}

// A bind path whose port is no port (":70000", "x:-1") would reach another port or a pipe; it is
// refused with a line that says so.
bool bindPortInRange(const char* name, const char* bindPath, RegistryObserver* observer) {
  if (transport::IsBindPortInRange(bindPath)) return true;
  if (observer)
    observer->subkeyLeftOut(name, RegistryObserver::LeftOut::PortOutOfRange);
  else
    base::logLine(base::LogLevel::Error,
                  "Application [%s] not loaded: the port of its BindPath [%s] is not a number from 1 to 65535", name,
                  bindPath);
  return false;
}

// A pipe bind path too long for the processes' own endpoints is refused with a line that says so.
bool bindPathFits(const char* name, const char* bindPath, RegistryObserver* observer) {
  if (!bindPortInRange(name, bindPath, observer)) return false;
  if (bindPath[0] == '\0' || transport::IsTcpBindPath(bindPath) || leavesRoomForProcessEndpoints(bindPath))
    return true;
  if (observer) {
    observer->subkeyLeftOut(name, RegistryObserver::LeftOut::BindPathTooLong);
  } else {
    base::logLine(base::LogLevel::Error,
                  "Application [%s] not loaded: its BindPath of %lu characters leaves no room for each process's own "
                  "pipe (at most %lu characters)\n",
                  name, static_cast<unsigned long>(std::strlen(bindPath)),
                  static_cast<unsigned long>(kLongestPipeBindPath));
  }
  return false;
}

// One subkey as an application, or null when it cannot be opened, has no usable AppPath or bind
// path, or its record could not be made whole (memory or the system's objects ran out).
std::unique_ptr<Application> loadApplication(const char* name, const registry::PoolCounts& module,
                                             RegistryObserver* observer) {
  char path[64];
  std::snprintf(path, sizeof path, "%s\\%s", kRootKey, name);
  std::unique_ptr<Application> application = base::tryMake<Application>();
  if (!application || !application->isComplete()) return nullptr;
  os::RegistryKey key;
  if (!key.openLocalMachine(path)) {
    reportLeftOut(name, RegistryObserver::LeftOut::CannotOpen, "it cannot be opened", observer);
    return nullptr;
  }
  ValueReader values(key, name, observer);
  const bool onServers = hasServersValue(key, name, observer);  // [servers] a list of servers stands for AppPath
  if (!onServers && !values.text("AppPath", application->appPath, sizeof application->appPath)) {
    reportLeftOut(name, RegistryObserver::LeftOut::NoAppPath, appPathFaultText(key).c_str(), observer);
    return nullptr;
  }
  (void)base::copyTextInto(application->name, sizeof application->name, name);
  if (!values.text("BindPath", application->bindPath, sizeof application->bindPath)) application->bindPath[0] = '\0';
  if (!bindPathFits(name, application->bindPath, observer)) return nullptr;
  if (!values.text("Args", application->args, sizeof application->args)) application->args[0] = '\0';
  if (!values.text("DocumentRoot", application->documentRoot, sizeof application->documentRoot))
    application->documentRoot[0] = '\0';
  if (!applyEnvironmentValue(values, *application) || !addModuleEntries(*application)) return nullptr;

  registry::ApplicationPoolValues read;
  read.startServers = values.dword("StartServers");
  read.incrementServers = values.dword("IncrementServers");
  read.maxServers = values.dword("MaxServers");
  read.timeout = values.dword("Timeout");
  application->filter = values.dword("Filter").value_or(0);
  registry::PoolOrigins origins;
  registry::PoolCounts counts = registry::applicationPoolCounts(module, read, &origins);
  if (observer) observer->poolOrigins(name, origins);
  reportRefusedCounts(name, read, origins, counts, observer);
  application->startServers = counts.startServers;
  application->incrementServers = counts.incrementServers;
  application->maxServers = counts.maxServers;
  application->timeout = counts.timeout;
  registry::DispatchOrigins dispatchOrigins;
  application->dispatch =
      registry::applicationDispatchSettings(globalSettings.dispatch, readDispatchValues(values), &dispatchOrigins);
  if (observer) observer->dispatchOrigins(name, dispatchOrigins);
  if (onServers && !attachServers(*application, key, observer)) return nullptr;  // [servers]
  setUpDispatcher(*application);
  return application;
}

// A subkey whose name has more than the 31 characters an application's name holds.
void reportLongName(const os::RegistryKey& root, uint32_t index, RegistryObserver* observer) {
  if (observer) {
    observer->subkeyNameTooLong(index);
    return;
  }
  char name[256];
  size_t length = 0;
  if (root.subkeyName(index, name, sizeof name, &length) != os::NameAt::Found) length = 0;
  base::logLine(base::LogLevel::Error,
                "Application [%s] not loaded: its name has %lu characters, more than the %lu an application's name "
                "holds\n",
                length ? name : "?", static_cast<unsigned long>(length),
                static_cast<unsigned long>(sizeof Application::name - 1));
}

}  // namespace

void readModuleSettings(RegistryObserver* observer) {
  os::RegistryKey root;
  if (!root.openLocalMachine(kRootKey)) return;
  ValueReader values(root, "", observer);
  auto maxPostData = values.dword("MaxPostData");
  globalSettings.maxPostData = static_cast<int32_t>(maxPostData.value_or(0));
  globalSettings.stderrToClient = registry::switchedOn(values.dword("StderrToClient"));
  globalSettings.stopTimeoutSeconds = values.dword("StopTimeout").value_or(kDefaultStopTimeoutSeconds);

  std::memset(globalSettings.customVarBuffer, 0, sizeof globalSettings.customVarBuffer);
  globalSettings.customVarCount = 0;
  auto* buffer = reinterpret_cast<unsigned char*>(globalSettings.customVarBuffer);
  auto text = values.binary("CustomVars", buffer, sizeof globalSettings.customVarBuffer);
  if (!text) {
    std::memset(globalSettings.customVarBuffer, 0, sizeof globalSettings.customVarBuffer);
    return;
  }
  registry::IgnoredTail tail;
  globalSettings.customVarCount = registry::splitCustomVarNames(globalSettings.customVarBuffer, text->size(),
                                                                globalSettings.customVarNames, &tail);
  if (observer && !tail.text.empty()) observer->tailIgnored("", "CustomVars", tail);
}

void loadApplications(ApplicationManager& manager, RegistryObserver* observer) {
  os::RegistryKey root;
  if (!root.openLocalMachine(kRootKey)) return;
  ValueReader values(root, "", observer);
  globalSettings.impersonate = values.dword("Impersonate").value_or(1);
  OS_SetImpersonate(static_cast<int>(globalSettings.impersonate));

  registry::ModulePoolValues read;
  read.startServers = values.dword("StartServers");
  read.incrementServers = values.dword("IncrementServers");
  read.maxServers = values.dword("MaxServers");
  read.timeout = values.dword("Timeout");
  registry::PoolOrigins origins;
  registry::PoolCounts module = registry::modulePoolCounts(read, &origins);
  if (observer) observer->poolOrigins("", origins);
  reportRefusedCounts("", read, origins, module, observer);
  globalSettings.startServers = module.startServers;
  globalSettings.incrementServers = module.incrementServers;
  globalSettings.maxServers = module.maxServers;
  globalSettings.timeout = module.timeout;
  auto rapidFailureTime = values.dword("RapidFailureTime");
  auto rapidFailures = values.dword("RapidFailures");
  auto maxRestartDelay = values.dword("MaxRestartDelay");
  globalSettings.restartPolicy = restartPolicyFromValues(rapidFailureTime, rapidFailures, maxRestartDelay);
  registry::DispatchOrigins dispatchOrigins;
  globalSettings.dispatch = registry::moduleDispatchSettings(readDispatchValues(values), &dispatchOrigins);
  readModuleServerValues(root, observer);  // [servers]
  if (observer) observer->dispatchOrigins("", dispatchOrigins);

  // A name of 32 or more characters does not fit: that subkey alone is left out, with a line.
  for (uint32_t index = 0;; ++index) {
    char name[sizeof Application::name];
    os::NameAt at = root.subkeyName(index, name, sizeof name);
    if (at == os::NameAt::End) break;
    if (at == os::NameAt::TooLong) {
      reportLongName(root, index, observer);
      continue;
    }
    std::unique_ptr<Application> application = loadApplication(name, module, observer);
    if (!application) continue;
    Application& loaded = *application;
    appendApplication(manager, std::move(application));
    // A check builds the table only.
    if (loaded.bindPath[0] != '\0' && !observer && !loaded.remoteServers) {  // [servers]
      os::MutexLock pool(loaded.poolLock);
      if (pool.held()) spawnServers(loaded, pool);
    }
  }
}
