/*
 * Turns an application's Servers value into a group of upstream servers and lets its dispatcher
 * take connections from that group instead of from local processes. The module-wide balancing
 * values are read first into one object shared by the whole file; attachServers lays the
 * application's own values over them, so readModuleServerValues has to run before it.
 * attachServers then keeps a copy of the source for reload comparisons, builds the group and hooks
 * a ServersSupply into the dispatcher. For a request, obtain fills a lease from the group and
 * giveBack returns it, both carrying along which servers were already tried. An observer, when
 * given, receives the verdicts in place of the log.
 */
#include "appmgr/remote_servers.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "appmgr/application.h"
#include "appmgr/dispatcher.h"
#include "appmgr/registry_observer.h"
#include "appmgr/stored_value.h"
#include "base/log.h"
#include "base/memory.h"
#include "os_win32/registry_key.h"
#include "upstream/server_group.h"
#include "upstream/server_values.h"

namespace {

constexpr uint32_t kTypeMultiSz = 7;
// Largest Servers value read, in bytes. A longer one is reported as TooLong and yields an empty
// list, not a shortened one.
constexpr size_t kServersRoom = 8192;

// Holds what an empty set of values gives until readModuleServerValues replaces it.
upstream::Settings moduleServerSettings = upstream::moduleServerSettings({});

// The values of one key (`keyName` "" for the root), each verdict told to the check's observer.
struct ServerValueReader {
  // Held by reference, so a reader must not outlive the key it was made with.
  const os::RegistryKey& key;
  const char* keyName;
  RegistryObserver* observer;

  std::optional<uint32_t> dword(const char* name) const {
    // Exactly the size of a DWORD: a longer stored value does not fit, comes back unread and
    // counts as missing.
    unsigned char bytes[4] = {};
    const registry::StoredValue value = storedValue(key, name, bytes, sizeof bytes);
    if (observer) observer->valueRead(keyName, name, value, registry::kTypeDword, sizeof bytes, registry::dwordFault(value));
    return registry::dwordValue(value);
  }
  // The Servers value's bytes; empty when it does not count.
  std::string_view servers(unsigned char* bytes, size_t room) const {
    const registry::StoredValue value = storedValue(key, "Servers", bytes, room);
    // The type is tested before the failed read because a value too large for the room still
    // carries its type. With 8192 bytes of room, a 10000-byte REG_MULTI_SZ is TooLong, while a
    // REG_BINARY of that size is WrongType.
    const registry::ValueFault fault = !value.read && !value.tooLarge ? registry::ValueFault::Missing
                                       : value.type != kTypeMultiSz   ? registry::ValueFault::WrongType
                                       : !value.read                  ? registry::ValueFault::TooLong
                                                                      : registry::ValueFault::None;
    if (observer) observer->valueRead(keyName, "Servers", value, kTypeMultiSz, room, fault);
    if (fault != registry::ValueFault::None) return {};
    // The view points into the caller's buffer and spans the full stored length, NUL separators
    // included, so the buffer has to live as long as the view is used.
    return std::string_view(reinterpret_cast<const char*>(bytes), value.length);
  }
  upstream::ServerValues serverValues() const {
    upstream::ServerValues values;
    values.maxConnections = dword("MaxConnections");
    values.maxFails = dword("MaxFails");
    values.failTimeout = dword("FailTimeout");
    values.healthInterval = dword("HealthInterval");
    return values;
  }
};

// The module's own load writes one line for each line or name left out; the check hears of them.
class LoadLines : public upstream::LoadListener {
 public:
  LoadLines(const char* application, RegistryObserver* observer) : application_(application), observer_(observer) {}
  void malformedLine(std::string_view line, const char* why) override {
    if (observer_) return observer_->serversLineLeftOut(application_, line, why);
    // The line is a view without a terminator of its own, hence the length passed with %.*s.
    base::logLine(base::LogLevel::Error, "Application [%s]: the Servers line [%.*s] is left out: %s\n", application_,
                  static_cast<int>(line.size()), line.data(), why);
  }
  void unknownHost(const char* host, uint32_t error) override {
    char why[96];
    std::snprintf(why, sizeof why, "the name [%.60s] is not known (error %lu)", host, static_cast<unsigned long>(error));
    // The observer gets the host name where the other two verdicts pass the whole line.
    if (observer_) return observer_->serversLineLeftOut(application_, host, why);
    base::logLine(base::LogLevel::Error, "Application [%s]: the server %s; it is left out\n", application_, why);
  }
  void tooManyServers(std::string_view line) override {
    if (observer_) return observer_->serversLineLeftOut(application_, line, "more than 32 servers");
    base::logLine(base::LogLevel::Error, "Application [%s]: more than %lu servers; [%.*s] and those after it are left out\n",
                  application_, static_cast<unsigned long>(upstream::kMostServers), static_cast<int>(line.size()),
                  line.data());
  }

 private:
  const char* application_;
  RegistryObserver* observer_;
};

// What a reload compares of an application's servers: its Servers value and the values that shape
// their balancing, kept with the application as they were read.
bool keepServersSource(Application& application, std::string_view lines, const upstream::Settings& balance) {
  // These are the merged values, so a change to a module-wide MaxFails also shows up as a change
  // in each application that inherits it. They sit at the end with a fixed size of 16 bytes: a
  // list of 100 bytes gives a source of 116, and an empty list gives 16.
  const uint32_t values[] = {balance.maxConnections, balance.maxFails, balance.failTimeoutMs, balance.healthIntervalMs};
  const size_t length = lines.size() + sizeof values;
  std::unique_ptr<char[]> text(new (std::nothrow) char[length]);
  if (!text) return false;
  std::memcpy(text.get(), lines.data(), lines.size());
  std::memcpy(text.get() + lines.size(), values, sizeof values);
  application.serversSource = std::move(text);
  application.serversSourceLength = length;
  return true;
}

// Capped at one day before multiplying, since 4294968 seconds times 1000 would already overflow 32
// bits. 30 becomes 30000, 100000 becomes 86400000, and 0 stays 0, which has a meaning of its own
// in both timeouts converted here.
uint32_t secondsToMs(uint32_t seconds) { return seconds > 86400 ? 86400000u : seconds * 1000u; }

upstream::Given givenOf(Return how) {
  switch (how) {
    case Return::Keep: return upstream::Given::Keep;
    case Return::Close: return upstream::Given::Close;
    case Return::Stale: return upstream::Given::Stale;
    case Return::Hung: return upstream::Given::Hung;
    case Return::Abandoned: return upstream::Given::Abandoned;
  }
  // Reached only by a value outside the enumeration; it is handed on as Close rather than Keep.
  return upstream::Given::Close;
}

}  // namespace

void readModuleServerValues(const os::RegistryKey& root, RegistryObserver* observer) {
  // The whole object is replaced, so a value deleted from the root key falls back to its default
  // at the next read.
  moduleServerSettings = upstream::moduleServerSettings(ServerValueReader{root, "", observer}.serverValues());
}

const upstream::Settings& moduleServerValues() { return moduleServerSettings; }

bool hasServersValue(const os::RegistryKey& key, const char* keyName, RegistryObserver* observer) {
  // Only the type matters here. A list longer than two bytes fails to read but comes back as
  // tooLarge with its type, which is enough to recognise it.
  unsigned char probe[2];
  const registry::StoredValue value = storedValue(key, "Servers", probe, sizeof probe);
  const bool listed = (value.read || value.tooLarge) && value.type == kTypeMultiSz;
  // A list the load reads (attachServers tells the check of it); one of another type counts as missing.
  if (observer && !listed)
    observer->valueRead(keyName, "Servers", value, kTypeMultiSz, kServersRoom,
                        value.read || value.tooLarge ? registry::ValueFault::WrongType : registry::ValueFault::Missing);
  return listed;
}

// Returns false when memory runs out or no group can be made, and the application may then be
// partly filled in. A list without a usable server is no failure of its own: it is logged and the
// application stays.
bool attachServers(Application& application, const os::RegistryKey& key, RegistryObserver* observer) {
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[kServersRoom]);
  if (!bytes) return false;
  const ServerValueReader values{key, application.name, observer};
  const std::string_view lines = values.servers(bytes.get(), kServersRoom);
  upstream::GroupSettings settings;
  settings.balance = upstream::applicationServerSettings(moduleServerSettings, values.serverValues());
  settings.connectTimeoutMs = secondsToMs(application.dispatch.connectTimeout);
  settings.queueTimeoutMs = secondsToMs(application.dispatch.queueTimeout);
  settings.keepConnections = application.dispatch.keepConnections;
  // Stores the list as read, before any line is left out, so an edit to a malformed line still
  // counts as a change. It is also the lasting copy, as `lines` points into a buffer freed on
  // return.
  if (!keepServersSource(application, lines, settings.balance)) return false;
  LoadLines left(application.name, observer);
  application.remoteServers = upstream::Group::make(application.name, lines, settings, left);
  if (!application.remoteServers) return false;
  application.serversSupply = base::tryMake<ServersSupply>(*application.remoteServers);
  if (!application.serversSupply) return false;
  // The dispatcher gets a bare pointer; the application owns the supply and must keep it while the
  // dispatcher can use it.
  application.dispatcher.supply = application.serversSupply.get();
  // Its requests reach the servers by the application's own name; no process is ever started.
  std::snprintf(application.bindPath, sizeof application.bindPath, "servers:%s", application.name);
  application.startServers = 0;
  application.maxServers = 0;
  // With an observer this is a dry run, so it ends before the log lines and the start of the
  // health checks.
  if (observer) return true;
  if (application.remoteServers->serverCount() == 0)
    base::logLine(base::LogLevel::Error, "Application [%s]: no server of its Servers value can be used\n",
                  application.name);
  if (!application.remoteServers->startHealthChecks())
    base::logLine(base::LogLevel::Error, "Application [%s]: the health checks of its servers could not start\n",
                  application.name);
  return true;
}

Obtained ServersSupply::obtain(Dispatcher& dispatcher, PoolLease& lease, uint32_t& error, const os::WaitWatch* client) {
  // The servers this request could not reach stay out of its next try.
  const uint32_t tried = lease.onServers ? lease.remote.tried : 0;
  // Clears what an earlier try left, such as its descriptor; the tried servers had to be read
  // before this.
  lease = PoolLease{};
  lease.dispatcher = &dispatcher;
  lease.settings = dispatcher.facts.settings;
  lease.onServers = true;
  lease.remote.tried = tried;
  switch (group_.obtain(lease.remote, error, client)) {
    case upstream::Got::Connection:
      lease.fd = lease.remote.fd;
      lease.requestId = lease.remote.requestId;
      lease.reused = lease.remote.reused;
      lease.keep = group_.settings().keepConnections;
      return Obtained::Connection;
    case upstream::Got::NoServerUp:
    // Both cases give the client the same answer, with the group's hint on when to try again.
    case upstream::Got::AllBusy:
      lease.retryAfterSeconds = group_.retryAfterSeconds();
      return Obtained::ServersUnavailable;
    case upstream::Got::ClientGone: return Obtained::ClientGone;
    case upstream::Got::NoConnection:
    case upstream::Got::Stopping: return Obtained::NoConnection;
  }
  return Obtained::NoConnection;
}

void ServersSupply::giveBack(PoolLease& lease, Return how) {
  group_.giveBack(lease.remote, givenOf(how));
  // Read after the group took the connection back, so a change made by that call is kept. The
  // lease is then emptied except for its dispatcher, the tried servers and onServers, without
  // which the next obtain would start again from 0.
  const uint32_t tried = lease.remote.tried;
  Dispatcher* dispatcher = lease.dispatcher;
  lease = PoolLease{};
  lease.dispatcher = dispatcher;
  lease.onServers = true;
  lease.remote.tried = tried;
}

void ServersSupply::answerBegan(PoolLease& lease) { group_.answerBegan(lease.remote); }

void ServersSupply::stop() { (void)group_.stop(); }
