// One value of an open registry key, as the rules of registry_values.h judge it: the application
// load and the Servers value's reader share it.
#pragma once

#include <cstddef>

#include "appmgr/registry_values.h"

namespace os {
class RegistryKey;
}  // namespace os

registry::StoredValue storedValue(const os::RegistryKey& key, const char* name, unsigned char* buffer, size_t room);
