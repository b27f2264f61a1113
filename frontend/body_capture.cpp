// The request body, read whole before the application is contacted.
#include <cstdio>
#include <cstring>

#include "appmgr/app_manager.h"
#include "base/memory.h"
#include "frontend/frontend.h"
#include "os_win32/temp_file.h"

namespace {

constexpr uint32_t kLargestBodyInMemory = 49151;
constexpr int kSpoolChunk = 8192;
// Spooling and sending move 8192 bytes at a time; a larger stream buffer makes fewer file calls.
constexpr size_t kSpoolFileBuffer = 65536;
constexpr char kSpoolNamePrefix[] = "fcgi";
constexpr int kReadTimeoutSeconds = 60;
constexpr int kStatusTooLarge = 413;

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

// One read from the client of at most `want` bytes. 0 is failure too: a client that ends the
// connection before the announced length has arrived sent no complete body.
int readFromClient(const RequestRecord* record, void* into, uint32_t want) {
  int n = net_read(record->host->session->csd, static_cast<char*>(into), static_cast<int>(want),
                   kReadTimeoutSeconds);
  return n > 0 ? n : 0;
}

bool captureInMemory(RequestRecord* record) {
  uint32_t length = record->contentLength;
  auto* buffer = static_cast<unsigned char*>(base::tryAllocate(length));
  if (!buffer) return false;
  record->bodyBuffer = buffer;
  HeldBytes held = heldBodyBytes(record);
  if (held.count > 0) std::memcpy(buffer, held.bytes, held.count);
  uint32_t have = held.count;
  while (have < length) {
    int n = readFromClient(record, buffer + have, length - have);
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

void answerTooLarge(RequestRecord* record) {
  protocol_status(record->host->session, record->host->request, kStatusTooLarge, nullptr);
  protocol_start_response(record->host->session, record->host->request);
}

bool writeToSpool(FILE* file, const void* bytes, uint32_t count) {
  return count == 0 || std::fwrite(bytes, 1, count, file) == count;
}

bool spoolToFile(RequestRecord* record) {
  // The file goes when it is closed, so no body stays on disk after the request, whatever way it
  // or the process ends.
  record->bodyFile = os::openDeleteOnCloseFile(kSpoolNamePrefix, kSpoolFileBuffer);
  if (!record->bodyFile) return false;
  HeldBytes held = heldBodyBytes(record);
  if (!writeToSpool(record->bodyFile, held.bytes, held.count)) return false;
  uint32_t written = held.count;
  unsigned char chunk[kSpoolChunk];
  for (;;) {
    if (overLimit(written)) {
      answerTooLarge(record);
      return false;
    }
    if (written >= record->contentLength) break;
    uint32_t missing = record->contentLength - written;
    int n = readFromClient(record, chunk, missing < kSpoolChunk ? missing : kSpoolChunk);
    if (n == 0 || !writeToSpool(record->bodyFile, chunk, static_cast<uint32_t>(n))) return false;
    written += static_cast<uint32_t>(n);
  }
  return std::fflush(record->bodyFile) == 0 && std::fseek(record->bodyFile, 0, SEEK_SET) == 0;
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
  bool captured = record->contentLength <= kLargestBodyInMemory ? captureInMemory(record) : spoolToFile(record);
  if (!captured) dropBody(record);
  return captured ? 1 : 0;
}
