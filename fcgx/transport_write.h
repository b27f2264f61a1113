// Writing through the transport layer until every byte is taken.
#pragma once

#include <cstddef>

namespace fcgx {

// Writes all `count` bytes to the descriptor; false when a write fails or takes nothing.
bool writeAllToTransport(int connection, const void* bytes, size_t count);

}  // namespace fcgx
