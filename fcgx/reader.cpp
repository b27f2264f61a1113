// Reader streams: the application's side of a request's input.
//
//   [stopUnget .. rdNext .. stop)  the window onto the bytes of the current input record
//   fillBuffProc moves the window to the next record's bytes, or closes the stream at its end.
//
// A reader keeps wrNext == stop, so every put on it takes the slow path and fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/memory.h"
#include "fcgx/reader.h"
#include "fcgx/stream.h"

namespace fcgx {

FCGX_Stream* createReaderStream(void (*fill)(FCGX_Stream*), void* extra) {
  auto* stream = static_cast<FCGX_Stream*>(std::calloc(1, sizeof(FCGX_Stream)));
  std::unique_ptr<StreamState> st = base::tryMake<StreamState>();
  if (!stream || !st) {
    std::free(stream);
    return nullptr;
  }
  st->extra = extra;
  stream->data = st.release();
  stream->isReader = 1;
  stream->fillBuffProc = fill;
  stream->emptyBuffProc = nullptr;
  return stream;
}

void setReaderWindow(FCGX_Stream* stream, unsigned char* bytes, size_t count) {
  stream->stopUnget = bytes;
  stream->rdNext = bytes;
  stream->stop = bytes + count;
  stream->wrNext = stream->stop;
}

void closeReader(FCGX_Stream* stream, int error) {
  stream->isClosed = 1;
  stream->rdNext = stream->stop;
  stream->wrNext = stream->stop;
  if (error != 0 && stream->FCGI_errno == 0) stream->FCGI_errno = error;
}

}  // namespace fcgx

namespace {

// Moves the window on when it is empty; false at the end of the stream. A fill either gives
// bytes or closes the stream, but an empty window is passed over all the same.
bool refill(FCGX_Stream* stream) {
  while (stream->rdNext == stream->stop) {
    if (!stream->isReader || stream->isClosed || !stream->fillBuffProc) return false;
    stream->fillBuffProc(stream);
  }
  return true;
}

}  // namespace

extern "C" {

int FCGX_GetChar(FCGX_Stream* stream) {
  if (!stream->isReader) return EOF;
  if (stream->rdNext != stream->stop) return *stream->rdNext++;
  if (!refill(stream)) return EOF;
  return *stream->rdNext++;
}

int FCGX_UnGetChar(int c, FCGX_Stream* stream) {
  if (!stream->isReader || stream->wasFCloseCalled || c == EOF || stream->rdNext == nullptr ||
      stream->rdNext == stream->stopUnget) {
    return EOF;
  }
  --stream->rdNext;
  *stream->rdNext = static_cast<unsigned char>(c);
  return c;
}

int FCGX_GetStr(char* str, int n, FCGX_Stream* stream) {
  if (n <= 0 || !stream->isReader) return 0;
  int got = 0;
  while (got < n && refill(stream)) {
    int available = static_cast<int>(stream->stop - stream->rdNext);
    int take = n - got < available ? n - got : available;
    std::memcpy(str + got, stream->rdNext, static_cast<size_t>(take));
    stream->rdNext += take;
    got += take;
  }
  return got;
}

// As fgets: at most n - 1 bytes, up to and with a line feed, then a terminating null. A buffer of
// one byte holds only the null, so nothing is read and the empty text is the line.
char* FCGX_GetLine(char* str, int n, FCGX_Stream* stream) {
  if (n <= 0) return nullptr;
  if (n == 1) {
    str[0] = '\0';
    return str;
  }
  int got = 0;
  while (got < n - 1) {
    int c = FCGX_GetChar(stream);
    if (c == EOF) break;
    str[got++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (got == 0) return nullptr;
  str[got] = '\0';
  return str;
}

// EOF only once a read has met the end, as feof: before the first read the end is not known.
int FCGX_HasSeenEOF(FCGX_Stream* stream) { return stream->isClosed ? EOF : 0; }

char* FCGX_GetParam(const char* name, FCGX_ParamArray envp) {
  if (!name || !envp) return nullptr;
  size_t length = std::strlen(name);
  for (char** p = envp; *p; ++p) {
    if (std::strncmp(*p, name, length) == 0 && (*p)[length] == '=') return *p + length + 1;
  }
  return nullptr;
}

}  // extern "C"
