// FCGX_CreateWriter: a writer stream whose records go out through the transport layer.
#include "fcgx/fcgiapp.h"
#include "fcgx/stream.h"
#include "os_win32/transport_write.h"

extern "C" FCGX_Stream* FCGX_CreateWriter(int socket, int requestId, int bufflen, int streamType) {
  return fcgx::createWriterStream(socket, requestId, bufflen, streamType, os::writeAllToTransport);
}
