// What a registry load tells an observer: every value it queried and how it judged it, the list
// texts and environment entries it left out, where each pool count came from, and every subkey it
// did not load. The module's own load has no observer; fcgicheck's has, and its load is a dry run:
// it builds the same records and starts no process.
#pragma once

#include <cstdint>
#include <string_view>

#include "appmgr/registry_values.h"

class RegistryObserver {
 public:
  virtual ~RegistryObserver() = default;

  // `key` is "" for the root key, else the application subkey's name. `value` lives for the call.
  // `acceptedType` and `room` (bytes offered, terminator included) are those of the value's rule.
  virtual void valueRead(const char* key, const char* name, const registry::StoredValue& value,
                         uint32_t acceptedType, size_t room, registry::ValueFault fault) = 0;
  // Text at the end of Environment or CustomVars that yields no entry.
  virtual void tailIgnored(const char* key, const char* name, const registry::IgnoredTail& tail) = 0;
  // One entry of an application's Environment, and whether its block took it.
  virtual void environmentEntry(const char* key, std::string_view entry, bool applied) = 0;
  virtual void poolOrigins(const char* key, const registry::PoolOrigins& origins) = 0;
  virtual void dispatchOrigins(const char* /*key*/, const registry::DispatchOrigins& /*origins*/) {}

  // CannotOpen: the subkey could not be opened; NoAppPath: no usable AppPath; BindPathTooLong: a
  // pipe bind path that leaves no room for each process's own endpoint; PortOutOfRange: a bind
  // path whose port is not a number from 1 to 65535.
  enum class LeftOut { CannotOpen, NoAppPath, BindPathTooLong, PortOutOfRange };
  virtual void subkeyLeftOut(const char* key, LeftOut why) = 0;
  // The subkey at `index` has a name of 32 or more characters: it alone is not loaded.
  virtual void subkeyNameTooLong(uint32_t index) = 0;
  // [servers] An application's Servers value: a line or name left out, with why.
  virtual void serversLineLeftOut(const char* /*key*/, std::string_view /*line*/, const char* /*why*/) {}
};
