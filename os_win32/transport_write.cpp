/*
 * Loops over OS_Write, moving on by what each call took, so a partial write is continued and not
 * reported as a failure.
 */
#include "os_win32/transport_write.h"

#include <climits>

#include "os_win32/os_fcgi.h"

namespace os {

bool writeAllToTransport(int connection, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    // OS_Write counts in int, so a larger buffer goes out in pieces of at most INT_MAX.
    const int piece = count < static_cast<size_t>(INT_MAX) ? static_cast<int>(count) : INT_MAX;
    int n = OS_Write(connection, const_cast<char*>(p), piece);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace os
