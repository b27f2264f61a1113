// The host operations' dispatch table. (Placeholder until the host lands.)
#include "frontend/nsapi.h"

nsapi_dispatch_t* __nsapi30_table = nullptr;
