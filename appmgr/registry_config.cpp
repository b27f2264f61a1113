// Configuration from HKEY_LOCAL_MACHINE\SOFTWARE\FASTCGI, read once at module load.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/registry_values.h"
#include "os_win32/os_fcgi.h"

namespace {

constexpr const char* kRootKey = "SOFTWARE\\FASTCGI";

// Queries of one open key; what a value counts as is decided by the rules in registry_values.
class ValueReader {
 public:
  explicit ValueReader(HKEY key) : key_(key) {}

  registry::StoredValue query(const char* name, unsigned char* buffer, DWORD room) const {
    DWORD type = 0, size = room;
    LONG result = ::RegQueryValueExA(key_, name, nullptr, &type, buffer, &size);
    registry::StoredValue value;
    value.read = result == ERROR_SUCCESS;
    value.type = type;
    value.bytes = buffer;
    value.length = value.read ? size : 0;
    return value;
  }

  std::optional<uint32_t> dword(const char* name) const {
    unsigned char buffer[4] = {};
    return registry::dwordValue(query(name, buffer, sizeof buffer));
  }

  bool text(const char* name, char* out, size_t room) const {
    unsigned char buffer[registry::kTextRoom];
    return registry::textValue(query(name, buffer, sizeof buffer), out, room);
  }

 private:
  HKEY key_;
};

win::UniqueRegKey openKey(const char* path) {
  win::UniqueRegKey key;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) key.reset();
  return key;
}

void applyEnvironmentValue(const ValueReader& values, Application& application) {
  unsigned char buffer[registry::kListRoom];
  auto text = registry::binaryText(values.query("Environment", buffer, sizeof buffer));
  if (!text) return;
  for (std::string_view entry : registry::splitEnvironmentEntries(*text)) {
    std::string owned(entry);
    application.environment.setEntry(owned.c_str());
  }
}

// One subkey as an application, or null when it cannot be opened or has no usable AppPath.
std::unique_ptr<Application> loadApplication(const char* name, const registry::PoolCounts& module) {
  char path[64];
  std::snprintf(path, sizeof path, "%s\\%s", kRootKey, name);
  auto application = std::make_unique<Application>();
  win::UniqueRegKey key = openKey(path);
  if (!key) return nullptr;
  ValueReader values(key.get());
  if (!values.text("AppPath", application->appPath, sizeof application->appPath)) return nullptr;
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
  registry::PoolCounts counts = registry::applicationPoolCounts(module, read);
  application->startServers = counts.startServers;
  application->incrementServers = counts.incrementServers;
  application->maxServers = counts.maxServers;
  application->timeout = counts.timeout;
  return application;
}

}  // namespace

void readModuleSettings() {
  win::UniqueRegKey root = openKey(kRootKey);
  if (!root) return;
  ValueReader values(root.get());
  auto maxPostData = values.dword("MaxPostData");
  globalSettings.maxPostData = static_cast<int32_t>(maxPostData.value_or(0));

  std::memset(globalSettings.customVarBuffer, 0, sizeof globalSettings.customVarBuffer);
  globalSettings.customVarCount = 0;
  auto* buffer = reinterpret_cast<unsigned char*>(globalSettings.customVarBuffer);
  auto text = registry::binaryText(values.query("CustomVars", buffer, sizeof globalSettings.customVarBuffer));
  if (!text) {
    std::memset(globalSettings.customVarBuffer, 0, sizeof globalSettings.customVarBuffer);
    return;
  }
  globalSettings.customVarCount =
      registry::splitCustomVarNames(globalSettings.customVarBuffer, text->size(), globalSettings.customVarNames);
}

void loadApplications(ApplicationManager& manager) {
  win::UniqueRegKey root = openKey(kRootKey);
  if (!root) return;
  ValueReader values(root.get());
  globalSettings.impersonate = values.dword("Impersonate").value_or(1);
  OS_SetImpersonate(static_cast<int>(globalSettings.impersonate));

  registry::ModulePoolValues read;
  read.startServers = values.dword("StartServers");
  read.incrementServers = values.dword("IncrementServers");
  read.maxServers = values.dword("MaxServers");
  read.timeout = values.dword("Timeout");
  registry::PoolCounts module = registry::modulePoolCounts(read);
  globalSettings.startServers = module.startServers;
  globalSettings.incrementServers = module.incrementServers;
  globalSettings.maxServers = module.maxServers;
  globalSettings.timeout = module.timeout;

  // A name of 32 or more characters does not fit and ends the enumeration, as its end does.
  for (DWORD index = 0;; ++index) {
    char name[32];
    DWORD nameLength = sizeof name;
    if (::RegEnumKeyExA(root.get(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    std::unique_ptr<Application> application = loadApplication(name, module);
    if (!application) continue;
    Application& loaded = *application;
    appendApplication(manager, std::move(application));
    if (loaded.bindPath[0] != '\0') spawnServers(loaded);
  }
}
