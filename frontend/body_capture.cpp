// The request body, read whole before the application is contacted.
#include <cstdio>
#include <cstring>

#include "appmgr/app_manager.h"
#include "base/memory.h"
#include "frontend/failure_report.h"
#include "frontend/frontend.h"
#include "os_win32/temp_file.h"

namespace {

constexpr uint32_t kLargestBodyInMemory = 49151;
// The body is read from the client in pieces of up to 64 KiB (the host reads ahead further), each
// written to the spool file in one call; the file's own buffer takes the smaller rest.
constexpr uint32_t kSpoolChunk = 65536;
constexpr size_t kSpoolFileBuffer = 65536;
constexpr char kSpoolNamePrefix[] = "fcgi";
constexpr int kStatusTooLarge = 413;
// A body that ended before its announced length, or that stopped coming.
constexpr int kStatusBodyCut = 400;
constexpr int kStatusBodyTimedOut = 408;

struct HeldBytes {
  const unsigned char* bytes;
  uint32_t count;
};

// The body bytes the host read along with the request head, at most the announced length.
HeldBytes heldBodyBytes(const RequestRecord* record) {
  const netbuf* buffer = record->host->session->inbuf;
  if (!buffer || !buffer->inbuf || buffer->cursize <= 0) return {nullptr, 0};
  uint32_t count = static_cast<uint32_t>(buffer->cursize);
  if (count > record->contentLength) count = record->contentLength;
  return {buffer->inbuf, count};
}

// How long the client may send nothing of its body: the pool's ActivityTimeout, looked up once
// per request (0: no limit).
struct ClientWait {
  uint32_t seconds;
  int netTimeout;
};

ClientWait clientWaitOf(const RequestRecord* record) {
  const uint32_t seconds = poolActivityTimeout(record->pool);
  return {seconds, seconds == 0 ? NET_INFINITE_TIMEOUT : seconds > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(seconds)};
}

// One read from the client of at most `want` bytes. 0 is failure too: a client that ends the
// connection before the announced length has arrived sent no complete body. The fault is the
// client's, and so is the answer: 400 for a body cut short (a client that only half-closed still
// reads it), 408 for one that stopped coming; never the 502 of an application that failed.
int readFromClient(RequestRecord* record, const ClientWait& wait, void* into, uint32_t want, uint32_t have) {
  int n = net_read(record->host->session->csd, static_cast<char*>(into), static_cast<int>(want), wait.netTimeout);
  if (n > 0) return n;
  const unsigned long sent = have, announced = record->contentLength;
  if (n == 0) {
    record->answerStatus = kStatusBodyCut;
    reportRequestFailure(record, FailureCause::ClientGone, "400",
                         "the client sent %lu of the %lu bytes of its body, then closed the connection", sent, announced);
  } else {
    record->answerStatus = kStatusBodyTimedOut;
    reportRequestFailure(record, FailureCause::ClientGone, "408",
                         "the client sent %lu of the %lu bytes of its body, then nothing for %lu s (ActivityTimeout), "
                         "or its connection failed",
                         sent, announced, static_cast<unsigned long>(wait.seconds));
  }
  return 0;
}

bool captureInMemory(RequestRecord* record, const ClientWait& wait) {
  uint32_t length = record->contentLength;
  auto* buffer = static_cast<unsigned char*>(base::tryAllocate(length));
  if (!buffer) {
    reportRequestFailure(record, FailureCause::Other, "502", "memory ran out for its body of %lu bytes",
                         static_cast<unsigned long>(length));
    return false;
  }
  record->bodyBuffer = buffer;
  HeldBytes held = heldBodyBytes(record);
  if (held.count > 0) std::memcpy(buffer, held.bytes, held.count);
  uint32_t have = held.count;
  while (have < length) {
    int n = readFromClient(record, wait, buffer + have, length - have, have);
    if (n == 0) return false;
    have += static_cast<uint32_t>(n);
  }
  record->bodyBufferLength = have;
  return true;
}

bool overLimit(uint32_t count) {
  int32_t limit = globalSettings.maxPostData;
  return limit > 0 && count > static_cast<uint32_t>(limit);
}

// The answer itself is the service entry's (a whole 413, of known length).
bool refuseTooLarge(RequestRecord* record) {
  record->answerStatus = kStatusTooLarge;
  reportRequestFailure(record, FailureCause::TooLarge, "413", "its body of %lu bytes is over MaxPostData (%ld)",
                       static_cast<unsigned long>(record->contentLength), static_cast<long>(globalSettings.maxPostData));
  return false;
}

bool spoolFailed(RequestRecord* record, const char* what) {
  reportRequestFailure(record, FailureCause::Other, "502", "%s", what);
  return false;
}

bool writeToSpool(FILE* file, const void* bytes, uint32_t count) {
  return count == 0 || std::fwrite(bytes, 1, count, file) == count;
}

bool spoolToFile(RequestRecord* record, const ClientWait& wait) {
  // The file goes when it is closed, so no body stays on disk after the request, whatever way it
  // or the process ends.
  record->bodyFile = os::openDeleteOnCloseFile(kSpoolNamePrefix, kSpoolFileBuffer);
  if (!record->bodyFile) return spoolFailed(record, "no spool file for its body could be made in the temporary folder (TEMP)");
  HeldBytes held = heldBodyBytes(record);
  if (!writeToSpool(record->bodyFile, held.bytes, held.count)) return spoolFailed(record, "its body could not be written to the spool file");
  uint32_t written = held.count;
  base::ByteBuffer chunk;
  if (!chunk.reserve(kSpoolChunk)) return spoolFailed(record, "memory ran out for the spooling of its body");
  for (;;) {
    if (overLimit(written)) return refuseTooLarge(record);
    if (written >= record->contentLength) break;
    uint32_t missing = record->contentLength - written;
    int n = readFromClient(record, wait, chunk.data(), missing < kSpoolChunk ? missing : kSpoolChunk, written);
    if (n == 0) return false;
    if (!writeToSpool(record->bodyFile, chunk.data(), static_cast<uint32_t>(n)))
      return spoolFailed(record, "its body could not be written to the spool file");
    written += static_cast<uint32_t>(n);
  }
  if (std::fflush(record->bodyFile) != 0 || std::fseek(record->bodyFile, 0, SEEK_SET) != 0)
    return spoolFailed(record, "its body could not be written to the spool file");
  return true;
}

void dropBody(RequestRecord* record) {
  base::releaseAllocation(record->bodyBuffer);
  record->bodyBuffer = nullptr;
  record->bodyBufferLength = 0;
  if (record->bodyFile) std::fclose(record->bodyFile);
  record->bodyFile = nullptr;
}

}  // namespace

int captureRequestBody(RequestRecord* record) {
  if (record->contentLength == 0) return 1;
  // An announced length over the limit (which bodies held in memory are not held to) is refused
  // before a byte of it is read.
  if (record->contentLength > kLargestBodyInMemory && overLimit(record->contentLength)) {
    (void)refuseTooLarge(record);
    return 0;
  }
  const ClientWait wait = clientWaitOf(record);
  bool captured =
      record->contentLength <= kLargestBodyInMemory ? captureInMemory(record, wait) : spoolToFile(record, wait);
  if (!captured) dropBody(record);
  return captured ? 1 : 0;
}
