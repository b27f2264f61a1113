// The registry load: the module-wide settings and every application subkey.
#pragma once

#include "appmgr/application.h"

// The configuration key, below HKEY_LOCAL_MACHINE: administrators' alone.
inline constexpr const char* kConfigurationKey = "SOFTWARE\\FASTCGI";
inline constexpr const char* kConfigurationParent = "SOFTWARE";

// With an observer the load is a check: the observer hears every
// verdict and no pool is started.
class RegistryObserver;
void readModuleSettings(RegistryObserver* observer = nullptr);
void loadApplications(ApplicationManager& manager, RegistryObserver* observer = nullptr);
