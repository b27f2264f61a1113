// FCGX_CreateWriter: a writer stream whose records go out through the transport layer.
#include <algorithm>
#include <climits>

#include "fcgx/fcgiapp.h"
#include "fcgx/stream.h"
#include "fcgx/transport_write.h"
#include "os_win32/os_fcgi.h"

namespace fcgx {

bool writeAllToTransport(int connection, const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    int n = OS_Write(connection, const_cast<char*>(p), static_cast<int>(std::min<size_t>(count, INT_MAX)));
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace fcgx

namespace {

bool sinkToTransport(int connection, const unsigned char* bytes, int count) {
  return fcgx::writeAllToTransport(connection, bytes, static_cast<size_t>(count));
}

}  // namespace

extern "C" FCGX_Stream* FCGX_CreateWriter(int socket, int requestId, int bufflen, int streamType) {
  return fcgx::createWriterStream(socket, requestId, bufflen, streamType, sinkToTransport);
}
