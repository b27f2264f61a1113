// The application manager. (Placeholder until routing and pools land.)
#include "appmgr/app_manager.h"

GlobalSettings globalSettings;

const char* route(char*) { return nullptr; }
void topUpPool(const char*) {}
void growPool(const char*) {}
