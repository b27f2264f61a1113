// Record streams behind FCGX_Stream: the transport-free core.
//
//   writer:  FCGX_Stream window [wrNext, stop) = the room of a fcgi::RecordWriter
//            FCGX_PutStr fills it; emptyBuffProc hands the filled part to the writer to frame
//   reader:  the application library's input side (fcgx/reader.h)
//
// A writer frames its bytes as records of one type; each full buffer goes out as a record of
// bufflen - 8 content bytes without padding, a flush or close sends the rest padded to a multiple
// of 8, and close adds the empty record that ends the stream. Every record is handed whole to the
// stream's write function, which must write all of it or fail.
#pragma once

#include "base/memory.h"
#include "fcgi/record_writer.h"
#include "fcgx/fcgiapp.h"

namespace fcgx {

struct StreamState {
  fcgi::RecordWriter writer;      // writers only
  bool skipEmptyEnd = false;      // a writer closes without the empty record that ends its stream
  void* extra = nullptr;          // reader streams hang their state here
};

// Makes a writer stream; bufflen is rounded down to a multiple of 8 and kept within 16..65536.
// Returns null when memory runs out.
FCGX_Stream* createWriterStream(int connection, int requestId, int bufflen, int type, fcgi::WriteAllFn write);

// Lets the writer collect up to `bytes` of full records before it writes them in one call; a flush
// or close writes everything at once. The records are the same bytes either way: only the number
// of transport writes changes. False (and nothing changed) when memory runs out or the stream is
// no writer of this core.
bool holdFullRecords(FCGX_Stream* stream, int bytes);

// Makes the writer append its framed records to `bytes` instead of writing them, so that the
// caller can send several streams' records in one transport write. A stream that cannot append
// (memory) fails like one whose write failed.
void collectRecordsInto(FCGX_Stream* stream, base::ByteBuffer* bytes);

// The stream's state, or null for a stream this core did not make.
StreamState* stateOf(FCGX_Stream* stream);

// Whether the writer has neither framed nor buffered any content.
bool writerUnused(FCGX_Stream* stream);

}  // namespace fcgx
