// Applications on other machines: a subkey with a `Servers` value (REG_MULTI_SZ) starts no process;
// its requests go to the servers it lists (upstream/server_group.h). What the registry load, the
// dispatcher and the unload ask of them, each through one call:
//
//   registry load   hasServersValue(key) instead of AppPath; attachServers(application, key)
//   dispatcher      its ServersSupply: obtain, give back, the answer began; stop at the unload
#pragma once

#include <cstdint>

#include "appmgr/dispatcher.h"

struct Application;
class RegistryObserver;
namespace os {
class RegistryKey;
}  // namespace os
namespace upstream {
class Group;
}  // namespace upstream

// The root key's MaxConnections, MaxFails, FailTimeout, HealthInterval (the applications' defaults).
void readModuleServerValues(const os::RegistryKey& root, RegistryObserver* observer);
// What the root key gave (the check shows it).
namespace upstream {
struct Settings;
}  // namespace upstream
const upstream::Settings& moduleServerValues();
// Whether an application subkey lists servers (a Servers value of type REG_MULTI_SZ).
// With an observer (the check), a Servers value of another type is told to it.
bool hasServersValue(const os::RegistryKey& key, const char* keyName, RegistryObserver* observer);
// The application's servers, made from its subkey (its dispatch settings already read); its pool
// starts no process. Every server name is resolved now. Without an observer the health checks
// start; with one (the check) each line and server is told to it instead. False when memory ran out.
bool attachServers(Application& application, const os::RegistryKey& key, RegistryObserver* observer);

// The dispatcher's supply of an application on other machines: connections from its servers.
class ServersSupply final : public ConnectionSupply {
 public:
  explicit ServersSupply(upstream::Group& group) : group_(group) {}
  Obtained obtain(Dispatcher& dispatcher, PoolLease& lease, uint32_t& error, const os::WaitWatch* client) override;
  // A request sent again keeps the servers it has tried (the lease keeps them, and onServers).
  void giveBack(PoolLease& lease, Return how) override;
  void answerBegan(PoolLease& lease) override;
  // The unload: no new connection to the servers, their kept connections closed.
  void stop() override;

 private:
  upstream::Group& group_;
};
