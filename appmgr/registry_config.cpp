// Configuration from HKEY_LOCAL_MACHINE\SOFTWARE\FASTCGI, read once at module load.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/registry_observer.h"
#include "appmgr/registry_values.h"
#include "os_win32/os_fcgi.h"

namespace {

constexpr const char* kRootKey = "SOFTWARE\\FASTCGI";

// Queries of one open key; what a value counts as is decided by the rules in registry_values,
// and each verdict goes to the observer, when there is one.
class ValueReader {
 public:
  ValueReader(HKEY key, const char* keyName, RegistryObserver* observer)
      : key_(key), keyName_(keyName), observer_(observer) {}

  registry::StoredValue query(const char* name, unsigned char* buffer, DWORD room) const {
    DWORD type = 0, size = room;
    LONG result = ::RegQueryValueExA(key_, name, nullptr, &type, buffer, &size);
    registry::StoredValue value;
    value.read = result == ERROR_SUCCESS;
    value.tooLarge = result == ERROR_MORE_DATA;
    // Asked again without a buffer, so that a value too large is judged by its stored type too.
    if (value.tooLarge && ::RegQueryValueExA(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) type = 0;
    value.type = type;
    value.bytes = buffer;
    value.length = value.read ? size : 0;
    return value;
  }

  std::optional<uint32_t> dword(const char* name) const {
    unsigned char buffer[4] = {};
    registry::StoredValue value = query(name, buffer, sizeof buffer);
    tell(name, value, registry::kTypeDword, sizeof buffer, registry::dwordFault(value));
    return registry::dwordValue(value);
  }

  bool text(const char* name, char* out, size_t room) const {
    unsigned char buffer[registry::kTextRoom];
    registry::StoredValue value = query(name, buffer, sizeof buffer);
    tell(name, value, registry::kTypeSz, room, registry::textFault(value, room));
    return registry::textValue(value, out, room);
  }

  std::optional<std::string_view> binary(const char* name, unsigned char* buffer, DWORD room) const {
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

  HKEY key_;
  const char* keyName_;
  RegistryObserver* observer_;
};

win::UniqueRegKey openKey(const char* path) {
  win::UniqueRegKey key;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) key.reset();
  return key;
}

void applyEnvironmentValue(const ValueReader& values, Application& application) {
  unsigned char buffer[registry::kListRoom];
  auto text = values.binary("Environment", buffer, sizeof buffer);
  if (!text) return;
  registry::IgnoredTail tail;
  for (std::string_view entry : registry::splitEnvironmentEntries(*text, &tail)) {
    std::string owned(entry);
    bool applied = application.environment.setEntry(owned.c_str());
    if (values.observer()) values.observer()->environmentEntry(values.keyName(), entry, applied);
  }
  if (values.observer() && !tail.text.empty()) values.observer()->tailIgnored(values.keyName(), "Environment", tail);
}

// One subkey as an application, or null when it cannot be opened or has no usable AppPath.
std::unique_ptr<Application> loadApplication(const char* name, const registry::PoolCounts& module,
                                             RegistryObserver* observer) {
  char path[64];
  std::snprintf(path, sizeof path, "%s\\%s", kRootKey, name);
  auto application = std::make_unique<Application>();
  win::UniqueRegKey key = openKey(path);
  if (!key) {
    if (observer) observer->subkeyLeftOut(name, RegistryObserver::LeftOut::CannotOpen);
    return nullptr;
  }
  ValueReader values(key.get(), name, observer);
  if (!values.text("AppPath", application->appPath, sizeof application->appPath)) {
    if (observer) observer->subkeyLeftOut(name, RegistryObserver::LeftOut::NoAppPath);
    return nullptr;
  }
  std::memcpy(application->name, name, std::strlen(name) + 1);
  if (!values.text("BindPath", application->bindPath, sizeof application->bindPath)) application->bindPath[0] = '\0';
  if (!values.text("Args", application->args, sizeof application->args)) application->args[0] = '\0';
  applyEnvironmentValue(values, *application);
  application->environment.setEntry("FCGI_SERVER_VERSION=2.2.2 0.5.2 beta");
  if (globalSettings.impersonate != 0) application->environment.setEntry("_FCGI_NTAUTH_IMPERSONATE_=1");

  registry::ApplicationPoolValues read;
  read.startServers = values.dword("StartServers");
  read.incrementServers = values.dword("IncrementServers");
  read.maxServers = values.dword("MaxServers");
  read.timeout = values.dword("Timeout");
  application->filter = values.dword("Filter").value_or(0);
  registry::PoolOrigins origins;
  registry::PoolCounts counts = registry::applicationPoolCounts(module, read, &origins);
  if (observer) observer->poolOrigins(name, origins);
  application->startServers = counts.startServers;
  application->incrementServers = counts.incrementServers;
  application->maxServers = counts.maxServers;
  application->timeout = counts.timeout;
  return application;
}

}  // namespace

void readModuleSettings(RegistryObserver* observer) {
  win::UniqueRegKey root = openKey(kRootKey);
  if (!root) return;
  ValueReader values(root.get(), "", observer);
  auto maxPostData = values.dword("MaxPostData");
  globalSettings.maxPostData = static_cast<int32_t>(maxPostData.value_or(0));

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
  win::UniqueRegKey root = openKey(kRootKey);
  if (!root) return;
  ValueReader values(root.get(), "", observer);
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
  globalSettings.startServers = module.startServers;
  globalSettings.incrementServers = module.incrementServers;
  globalSettings.maxServers = module.maxServers;
  globalSettings.timeout = module.timeout;

  // A name of 32 or more characters does not fit and ends the enumeration, as its end does.
  for (DWORD index = 0;; ++index) {
    char name[32];
    DWORD nameLength = sizeof name;
    LONG result = ::RegEnumKeyExA(root.get(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS) {
      if (observer) observer->enumerationEnded(index, result == ERROR_MORE_DATA);
      break;
    }
    std::unique_ptr<Application> application = loadApplication(name, module, observer);
    if (!application) continue;
    Application& loaded = *application;
    appendApplication(manager, std::move(application));
    // A check builds the table only.
    if (loaded.bindPath[0] != '\0' && !observer) spawnServers(loaded);
  }
}
