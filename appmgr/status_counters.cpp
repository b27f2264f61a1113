// Where the status page reads what the pools count beyond their process lists: requests served
// and failed by cause, busy and idle connections, processes started, ended on their own (with the
// last exit code), told to stop and killed, and each process's requests. The pools keep none of
// these counts yet, so both functions leave them at zero; the pages show them all the same.
#include "appmgr/application.h"
#include "appmgr/status_collector.h"

void copyPoolCounters(const Application&, status::PoolCounters&) {}

void copyProcessCounters(const ServerProcess&, status::ProcessCounters&) {}
