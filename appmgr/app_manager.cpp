// The request path's entries into the application manager.
#include "appmgr/app_manager.h"

#include "appmgr/application.h"

GlobalSettings globalSettings;

const char* route(char* path) {
  ApplicationManager* manager = currentManager();
  return manager && path ? routeIn(*manager, path) : nullptr;
}

void topUpPool(const char* bindPath) {
  if (ApplicationManager* manager = currentManager()) topUpPoolIn(*manager, bindPath);
}

void growPool(const char* bindPath) {
  if (ApplicationManager* manager = currentManager()) growPoolIn(*manager, bindPath);
}
