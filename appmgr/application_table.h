// The table's operations: linking, routing, per-script instances, and the teardown's free. The
// table sits above the pools: it starts a new instance's first processes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "appmgr/application.h"
#include "appmgr/routing_rules.h"

void appendApplication(ApplicationManager& manager, std::unique_ptr<Application> application);
// Unlinks and frees every application, with its processes' records, under applicationsLock.
void freeApplications(ApplicationManager& manager);
// The first application in force with that bind path.
Application* findByBindPath(ApplicationManager& manager, const char* bindPath);
// A reload's switch: `retired` leave routing and `added` enter it, all at once for every request
// routed afterwards. `prepare` runs on each added record after it is linked and before the switch,
// while routing cannot reach it yet (its first processes are started there).
void switchTable(ApplicationManager& manager, const std::vector<Application*>& retired,
                 std::vector<std::unique_ptr<Application>>& added, const std::function<void(Application&)>& prepare);
// Null with the reason in `miss` when no application serves the path.
Application* routeIn(ApplicationManager& manager, char* path, RouteMiss& miss);
// A per-script instance modelled on a template, not yet linked, and not ready (routing hands it
// out once its first processes have been started); `scriptPath` is null for a file-name template.
// Null when memory or the system's objects ran out, or the path does not fit.
std::unique_ptr<Application> makeInstance(const char* instanceName, const Application& model, const char* scriptPath);

