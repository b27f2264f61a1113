// FCGX_CreateWriter: a writer stream whose records go out through the transport layer.
#include "fcgx/fcgiapp.h"
#include "fcgx/stream.h"
#include "os_win32/os_fcgi.h"

namespace {

bool writeAllToTransport(int connection, const unsigned char* bytes, int count) {
  while (count > 0) {
    int n = OS_Write(connection, const_cast<char*>(reinterpret_cast<const char*>(bytes)), count);
    if (n <= 0) return false;
    bytes += n;
    count -= n;
  }
  return true;
}

}  // namespace

extern "C" FCGX_Stream* FCGX_CreateWriter(int socket, int requestId, int bufflen, int streamType) {
  return fcgx::createWriterStream(socket, requestId, bufflen, streamType, writeAllToTransport);
}
