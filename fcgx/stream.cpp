#include "fcgx/stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "exchange/fcgi_record.h"

namespace fcgx {
namespace {

constexpr int kMinBuffer = 16;
constexpr int kMaxBuffer = 65536;  // content of a full buffer stays within a record's 65535 bytes

void failStream(FCGX_Stream* stream, int error) {
  if (stream->FCGI_errno == 0) stream->FCGI_errno = error;
  // A failed stream accepts nothing more: an empty window makes every put take the slow path.
  stream->wrNext = stream->stop = stream->rdNext;
}

// Hands the held records to the sink; false once the stream has failed.
bool sendHeld(FCGX_Stream* stream, StreamState* st) {
  if (st->heldUsed == 0) return true;
  int count = st->heldUsed;
  st->heldUsed = 0;
  if (st->sink(st->connection, st->held, count)) return true;
  failStream(stream, -1);
  return false;
}

// Passes framed records on: straight to the sink, or into the held records, which go out when
// the next would not fit, or with a flush or close.
void deliver(FCGX_Stream* stream, StreamState* st, const unsigned char* bytes, int count) {
  if (st->collect) {
    try {
      st->collect->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      failStream(stream, -1);
    }
    return;
  }
  if (!st->held) {
    if (!st->sink(st->connection, bytes, count)) failStream(stream, -1);
    return;
  }
  if (st->heldUsed + count > st->heldCapacity && !sendHeld(stream, st)) return;
  std::memcpy(st->held + st->heldUsed, bytes, static_cast<size_t>(count));
  st->heldUsed += count;
}

// Frames the buffered content as one record and hands it to the sink; pads only when asked. With
// `withEnd` the empty record that ends the stream follows in the same sink call (the buffer has
// room for its header beyond `bufflen`), which saves the connection a write per stream.
void emitRecord(FCGX_Stream* stream, StreamState* st, bool pad, bool withEnd) {
  unsigned char* content = st->buff + fcgi::kHeaderLength;
  int contentLength = static_cast<int>(stream->wrNext - content);
  uint8_t padding = pad ? fcgi::paddingFor(static_cast<size_t>(contentLength)) : 0;
  std::memset(stream->wrNext, 0, padding);
  fcgi::encodeRecordHeader(st->buff, static_cast<uint8_t>(st->type), static_cast<uint16_t>(st->requestId),
                           static_cast<uint16_t>(contentLength), padding);
  int total = static_cast<int>(fcgi::kHeaderLength) + contentLength + padding;
  if (withEnd) {
    fcgi::encodeRecordHeader(st->buff + total, static_cast<uint8_t>(st->type), static_cast<uint16_t>(st->requestId), 0, 0);
    total += static_cast<int>(fcgi::kHeaderLength);
  }
  deliver(stream, st, st->buff, total);
  if (stream->FCGI_errno != 0) return;
  st->anythingWritten = true;
  stream->wrNext = content;
}

void writerEmpty(FCGX_Stream* stream, int doClose) {
  StreamState* st = stateOf(stream);
  if (stream->FCGI_errno != 0) return;
  unsigned char* content = st->buff + fcgi::kHeaderLength;
  bool full = stream->wrNext == stream->stop;
  bool endRecord = doClose && !st->skipEmptyEnd;
  if (stream->wrNext != content) {
    emitRecord(stream, st, /*pad=*/!full, endRecord);
  } else if (endRecord) {
    // The empty record of the stream's type ends the stream.
    unsigned char header[fcgi::kHeaderLength];
    fcgi::encodeRecordHeader(header, static_cast<uint8_t>(st->type), static_cast<uint16_t>(st->requestId), 0, 0);
    deliver(stream, st, header, sizeof header);
  }
  // Only a full buffer's record may wait for more; a flush or close sends everything.
  if (stream->FCGI_errno == 0 && (doClose || !full)) sendHeld(stream, st);
  if (stream->FCGI_errno == 0) stream->stop = st->buff + st->bufflen;
}

}  // namespace

bool holdFullRecords(FCGX_Stream* stream, int bytes) {
  StreamState* st = stateOf(stream);
  if (!st || stream->isReader || st->held) return false;
  // Room for at least one full record and the end record behind it.
  int capacity = bytes > st->bufflen + 2 * static_cast<int>(fcgi::kHeaderLength)
                     ? bytes
                     : st->bufflen + 2 * static_cast<int>(fcgi::kHeaderLength);
  st->held = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(capacity)));
  if (!st->held) return false;
  st->heldCapacity = capacity;
  return true;
}

void collectRecordsInto(FCGX_Stream* stream, std::string* bytes) {
  StreamState* st = stateOf(stream);
  if (st && !stream->isReader) st->collect = bytes;
}

StreamState* stateOf(FCGX_Stream* stream) {
  return stream ? static_cast<StreamState*>(stream->data) : nullptr;
}

FCGX_Stream* createWriterStream(int connection, int requestId, int bufflen, int type, SinkFn sink) {
  if (bufflen > kMaxBuffer) bufflen = kMaxBuffer;
  if (bufflen < kMinBuffer) bufflen = kMinBuffer;
  bufflen &= ~7;
  auto* stream = static_cast<FCGX_Stream*>(std::calloc(1, sizeof(FCGX_Stream)));
  auto* st = new (std::nothrow) StreamState;
  auto* buff = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bufflen) + fcgi::kHeaderLength));
  if (!stream || !st || !buff) {
    std::free(stream);
    delete st;
    std::free(buff);
    return nullptr;
  }
  st->buff = buff;
  st->bufflen = bufflen;
  st->connection = connection;
  st->requestId = requestId;
  st->type = type;
  st->sink = sink;
  stream->data = st;
  stream->isReader = 0;
  stream->rdNext = buff + fcgi::kHeaderLength;
  stream->wrNext = buff + fcgi::kHeaderLength;
  stream->stop = buff + bufflen;
  stream->stopUnget = nullptr;
  stream->emptyBuffProc = writerEmpty;
  stream->fillBuffProc = nullptr;
  return stream;
}

}  // namespace fcgx

using fcgx::StreamState;

extern "C" {

int FCGX_PutChar(int c, FCGX_Stream* stream) {
  if (stream->wrNext != stream->stop) return (*stream->wrNext++ = static_cast<unsigned char>(c));
  if (stream->isClosed || stream->isReader) return EOF;
  stream->emptyBuffProc(stream, 0);
  if (stream->wrNext != stream->stop) return (*stream->wrNext++ = static_cast<unsigned char>(c));
  return EOF;
}

int FCGX_PutStr(const char* str, int n, FCGX_Stream* stream) {
  if (n < 0) return -1;
  // Fast path: the bytes fit in the buffer.
  if (n <= stream->stop - stream->wrNext) {
    if (n > 0) std::memcpy(stream->wrNext, str, static_cast<size_t>(n));
    stream->wrNext += n;
    return n;
  }
  int written = 0;
  for (;;) {
    int room = static_cast<int>(stream->stop - stream->wrNext);
    int take = n - written < room ? n - written : room;
    if (take > 0) {
      std::memcpy(stream->wrNext, str + written, static_cast<size_t>(take));
      stream->wrNext += take;
      written += take;
    }
    if (written == n) return n;
    if (stream->isClosed || stream->isReader) return -1;
    stream->emptyBuffProc(stream, 0);
    if (stream->FCGI_errno != 0 || stream->wrNext == stream->stop) return -1;
  }
}

int FCGX_PutS(const char* str, FCGX_Stream* stream) {
  return FCGX_PutStr(str, static_cast<int>(std::strlen(str)), stream);
}

int FCGX_VFPrintF(FCGX_Stream* stream, const char* format, va_list arg) {
  char small[1024];
  va_list again;
  va_copy(again, arg);
  int length = std::vsnprintf(small, sizeof small, format, arg);
  if (length < 0) {
    va_end(again);
    return -1;
  }
  int result;
  if (static_cast<size_t>(length) < sizeof small) {
    result = FCGX_PutStr(small, length, stream);
  } else {
    char* big = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (!big) {
      va_end(again);
      return -1;
    }
    std::vsnprintf(big, static_cast<size_t>(length) + 1, format, again);
    result = FCGX_PutStr(big, length, stream);
    std::free(big);
  }
  va_end(again);
  return result;
}

int FCGX_FPrintF(FCGX_Stream* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = FCGX_VFPrintF(stream, format, ap);
  va_end(ap);
  return result;
}

int FCGX_FFlush(FCGX_Stream* stream) {
  if (!stream || stream->isClosed || stream->isReader) return 0;
  stream->emptyBuffProc(stream, 0);
  // A buffer that was exactly full went out as a full record, which may still be held.
  StreamState* st = fcgx::stateOf(stream);
  if (st && stream->FCGI_errno == 0) fcgx::sendHeld(stream, st);
  return stream->FCGI_errno == 0 ? 0 : -1;
}

int FCGX_FClose(FCGX_Stream* stream) {
  if (!stream) return 0;
  if (!stream->wasFCloseCalled) {
    if (!stream->isReader) stream->emptyBuffProc(stream, 1);
    stream->wasFCloseCalled = 1;
  }
  stream->isClosed = 1;
  if (stream->isReader) stream->wrNext = stream->stop = stream->rdNext;
  else stream->rdNext = stream->stop = stream->wrNext;
  return stream->FCGI_errno == 0 ? 0 : EOF;
}

int FCGX_GetError(FCGX_Stream* stream) { return stream->FCGI_errno; }

void FCGX_ClearError(FCGX_Stream* stream) {
  stream->FCGI_errno = 0;
  // A writer whose window was emptied by the failure gets its room back.
  StreamState* st = fcgx::stateOf(stream);
  if (st && !stream->isReader && !stream->isClosed) stream->stop = st->buff + st->bufflen;
}

void FCGX_FreeStream(FCGX_Stream** streamPtr) {
  if (!streamPtr || !*streamPtr) return;
  StreamState* st = fcgx::stateOf(*streamPtr);
  if (st) {
    std::free(st->buff);
    std::free(st->held);
    delete st;
  }
  std::free(*streamPtr);
  *streamPtr = nullptr;
}

}  // extern "C"
