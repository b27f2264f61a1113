/*
 * Collects the application's output in a buffer and turns it into FastCGI records. Puts copy
 * straight into the window from wrNext to stop, which lies in the room of the stream's
 * RecordWriter. When the window is full, or on a flush or close, emptyBuffProc hands the cursor to
 * the writer and takes the new window back. Between those calls only the stream knows how far the
 * application has written. A failure or a close empties the window, so the fast paths of the puts
 * need no check for either.
 */
#include "fcgx/stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fcgi/record.h"

namespace fcgx {
namespace {

constexpr int kMinBuffer = 16;
constexpr int kMaxBuffer = 65536;  // content of a full buffer stays within a record's 65535 bytes

void failStream(FCGX_Stream* stream, int error) {
  // The first error stays until FCGX_ClearError; later ones don't replace it.
  if (stream->FCGI_errno == 0) stream->FCGI_errno = error;
  // A failed stream accepts nothing more: an empty window makes every put take the slow path.
  stream->wrNext = stream->stop = stream->rdNext;
}

// After the writer has framed or written: the stream's window follows the writer's room, or is
// emptied when the writer failed.
void followWriter(FCGX_Stream* stream, const fcgi::RecordWriter& writer) {
  if (writer.failed()) {
    failStream(stream, -1);
    return;
  }
  stream->wrNext = writer.cursor();
  stream->stop = writer.roomEnd();
}

void writerEmpty(FCGX_Stream* stream, int doClose) {
  StreamState* st = stateOf(stream);
  if (stream->FCGI_errno != 0) return;
  fcgi::RecordWriter& writer = st->writer;
  // Puts move only the stream's wrNext, so the writer must learn the cursor before it frames, or
  // it would miss the bytes put since the last call.
  writer.setCursor(stream->wrNext);
  if (doClose) writer.close(!st->skipEmptyEnd);
  else writer.frame();
  followWriter(stream, writer);
}

}  // namespace

bool holdFullRecords(FCGX_Stream* stream, int bytes) {
  StreamState* st = stateOf(stream);
  if (!st || stream->isReader) return false;
  // A negative count is passed on as 0.
  return st->writer.holdFullRecords(bytes > 0 ? static_cast<size_t>(bytes) : 0);
}

void collectRecordsInto(FCGX_Stream* stream, base::ByteBuffer* bytes) {
  StreamState* st = stateOf(stream);
  // finishOutput gives both of its writers the same buffer before it closes them, so their last
  // records leave in one write with the end-request.
  if (st && !stream->isReader) st->writer.collectInto(bytes);
}

StreamState* stateOf(FCGX_Stream* stream) {
  return stream ? static_cast<StreamState*>(stream->data) : nullptr;
}

bool writerUnused(FCGX_Stream* stream) {
  StreamState* st = stateOf(stream);
  // Both tests are needed: bytes still in the window have not been framed, and after framing the
  // cursor alone doesn't show that there was output.
  return st && !stream->isReader && !st->writer.anythingFramed() && stream->wrNext == st->writer.contentStart();
}

FCGX_Stream* createWriterStream(int connection, int requestId, int bufflen, int type, fcgi::WriteAllFn write) {
  if (bufflen > kMaxBuffer) bufflen = kMaxBuffer;
  if (bufflen < kMinBuffer) bufflen = kMinBuffer;
  // Rounds down to a multiple of 8, then the header's 8 bytes come off: 8190 becomes 8184 and
  // leaves 8176 for content, and the least buffer, 16, leaves 8.
  bufflen &= ~7;
  auto* stream = static_cast<FCGX_Stream*>(std::calloc(1, sizeof(FCGX_Stream)));
  std::unique_ptr<StreamState> st = base::tryMake<StreamState>();
  const size_t contentRoom = static_cast<size_t>(bufflen) - fcgi::kHeaderLength;
  if (!stream || !st ||
      !st->writer.open(static_cast<uint8_t>(type), static_cast<uint16_t>(requestId), contentRoom, write, connection)) {
    std::free(stream);
    return nullptr;
  }
  stream->isReader = 0;
  stream->rdNext = st->writer.contentStart();
  stream->wrNext = st->writer.contentStart();
  stream->stop = st->writer.roomEnd();
  stream->stopUnget = nullptr;
  stream->emptyBuffProc = writerEmpty;
  stream->fillBuffProc = nullptr;
  // Until here the unique_ptr owns the state, so the failure path above frees only the stream.
  stream->data = st.release();
  return stream;
}

}  // namespace fcgx

using fcgx::StreamState;

extern "C" {

int FCGX_PutChar(int c, FCGX_Stream* stream) {
  if (stream->wrNext != stream->stop) return (*stream->wrNext++ = static_cast<unsigned char>(c));
  // Must come before the call below, since a reader has no emptyBuffProc.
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
  // With room for 4, a put of 10 copies 4, has them framed, then copies 6 if the new window holds
  // them. A failure returns -1 even when part of the text was already taken.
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
  // The first vsnprintf uses up arg, so the second pass needs its own copy.
  va_copy(again, arg);
  int length = std::vsnprintf(small, sizeof small, format, arg);
  if (length < 0) {
    va_end(again);
    return -1;
  }
  int result;
  // The length excludes the terminating null: 1023 still fits in small, 1024 goes to the heap.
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
  if (st && stream->FCGI_errno == 0) {
    st->writer.sendHeld();
    // Sending can fail or change the writer's room, so the window is taken from it again.
    fcgx::followWriter(stream, st->writer);
  }
  return stream->FCGI_errno == 0 ? 0 : -1;
}

int FCGX_FClose(FCGX_Stream* stream) {
  if (!stream) return 0;
  // A repeated close doesn't end the stream twice, but still reports the stream's error.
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
  if (st && !stream->isReader) {
    st->writer.clearFailure();
    if (!stream->isClosed) stream->stop = st->writer.roomEnd();
  }
}

void FCGX_FreeStream(FCGX_Stream** streamPtr) {
  if (!streamPtr || !*streamPtr) return;
  // Nothing is flushed or closed here; finishOutput closes the writers before they are freed.
  delete fcgx::stateOf(*streamPtr);
  std::free(*streamPtr);
  *streamPtr = nullptr;
}

}  // extern "C"
