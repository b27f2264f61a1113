// Writing through the transport layer until every byte is taken: the one loop that the exchange's
// records and the application library's records both leave through.
#pragma once

#include <cstddef>

namespace os {

// Writes all `count` bytes to the descriptor; false when a write fails or takes nothing.
bool writeAllToTransport(int connection, const void* bytes, size_t count);

}  // namespace os
