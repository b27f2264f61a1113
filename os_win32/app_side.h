// What the application library asks of the application side of the transport besides its OS_
// calls. No platform header: the library's request loop includes it.
#pragma once

namespace os {

// A shutdown has been asked for (the process's shutdown event, or OS_ShutdownPending): accepts
// return -1 from now on, and a kept connection is closed instead of waiting for its next request.
bool applicationShutdownPending();

}  // namespace os
