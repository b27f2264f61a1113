// The check of an application on other machines (a Servers value): every line it left out is an
// error; every server is asked FCGI_GET_VALUES as the health checks ask it, and one that does not
// answer within ConnectTimeout is a warning (it may be down only now).
#pragma once

#include <string>
#include <vector>

#include "appmgr/check/check_findings.h"

struct Application;

namespace check {

struct ServersLineLeftOut {
  std::string line;
  std::string why;
};

// Prints the servers and the values that govern them, and adds the findings.
void printServers(Application& application, const std::vector<ServersLineLeftOut>& leftOut, FindingList& findings);

}  // namespace check
