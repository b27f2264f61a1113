// Applications on other machines: a subkey with a `Servers` value (REG_MULTI_SZ) starts no process;
// its requests go to the servers it lists (upstream/server_group.h). What the registry load, the
// dispatcher and the unload ask of them, each through one call:
//
//   registry load   hasServersValue(key) instead of AppPath; attachServers(application, key)
//   dispatcher      obtainFromServers(...) before the pool's own; giveBackToServers(lease, how)
//   unload          stopServers(application) with the pool's idle connections
#pragma once

#include <cstdint>

struct Application;
struct PoolLease;
enum class Obtained;
enum class Return;
class RegistryObserver;
namespace os {
class RegistryKey;
struct WaitWatch;
}  // namespace os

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

// For a bind path whose application has servers: a connection from them into `lease`, the
// outcome in `result`, and true. False for every other bind path (the pool's own dispatch goes on).
bool obtainFromServers(const char* bindPath, PoolLease& lease, uint32_t& error, const os::WaitWatch* client,
                       Obtained& result);
// True when the lease was one of servers (and is given back and empty now).
bool giveBackToServers(PoolLease& lease, Return how);
bool noteServerAnswerBegan(PoolLease& lease);
// Its servers' figures appended to the status snapshot, their place in `row`; false when memory ran out.
namespace status {
struct Snapshot;
struct ApplicationStatus;
}  // namespace status
bool collectServers(Application& application, status::Snapshot& snapshot, status::ApplicationStatus& row);

// The unload: no new connection to the application's servers, their kept connections closed.
void stopServers(Application& application);
