/*
 * Queries one registry value into the caller's buffer and repackages the outcome, failures
 * included, for the rules that judge it.
 */
#include "appmgr/stored_value.h"

#include "os_win32/registry_key.h"

registry::StoredValue storedValue(const os::RegistryKey& key, const char* name, unsigned char* buffer, size_t room) {
  os::ValueQuery queried = key.queryValue(name, buffer, room);
  registry::StoredValue value;
  value.read = queried.read;
  value.tooLarge = queried.tooLarge;
  value.type = queried.type;
  // Borrowed, not copied: the caller's buffer must outlive the result.
  value.bytes = buffer;
  value.length = queried.length;
  return value;
}
