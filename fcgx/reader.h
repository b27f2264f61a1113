// Reader streams over a request's input records; the request loop supplies the fill routine.
#pragma once

#include <cstddef>

#include "fcgx/fcgiapp.h"

namespace fcgx {

// A reader whose StreamState::extra is `extra`; null when memory runs out. Free with FCGX_FreeStream.
FCGX_Stream* createReaderStream(void (*fill)(FCGX_Stream*), void* extra);

// Points the reader's window at bytes the caller keeps alive until the next fill.
void setReaderWindow(FCGX_Stream* stream, unsigned char* bytes, size_t count);

// The input is over; `error` (0 for a clean end) becomes the stream's error when it has none.
void closeReader(FCGX_Stream* stream, int error);

}  // namespace fcgx
