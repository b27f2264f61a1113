// The monitor thread, and the reload it runs: a changed configuration applied while the module
// runs, without a restart.
#pragma once

#include "appmgr/application.h"

// The monitor: a reaping pass at once and every 10 s (every 250 ms while a pool a reload retired
// still has processes), and a reload after each change under the configuration key (once it has
// been quiet for a moment) or each requestReload, until the stop event is set.
void monitorThread(void* manager);

// Reads the configuration again and applies it, or keeps the table in force when the check's
// load rules find an error in it. The caller holds passLock (the monitor thread). One line for
// the start and one for the outcome.
void reloadApplications(ApplicationManager& manager);
