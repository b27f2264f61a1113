// Record streams behind FCGX_Stream: the transport-free core.
//
//   writer:  buff[0..8) header | buff[8..bufflen) content  <- FCGX_PutStr fills, flush frames a record
//   reader:  the application library's input side (added with the application library)
//
// A writer frames its bytes as records of one type; each full buffer goes out as a record of
// bufflen - 8 content bytes without padding, a flush or close sends the rest padded to a multiple
// of 8, and close adds the empty record that ends the stream. Every record is handed whole to the
// stream's sink, which must write all of it or fail.
#pragma once

#include <string>

#include "fcgx/fcgiapp.h"

namespace fcgx {

// Writes all `count` bytes to the connection; returns false when it could not.
using SinkFn = bool (*)(int connection, const unsigned char* bytes, int count);

struct StreamState {
  unsigned char* buff = nullptr;   // owned; bufflen bytes
  int bufflen = 0;
  int connection = -1;
  int requestId = 0;
  int type = 0;
  bool anythingWritten = false;   // a writer of a response stream has produced a record
  bool skipEmptyEnd = false;      // reserved for writers whose end record is sent elsewhere
  SinkFn sink = nullptr;
  void* extra = nullptr;          // reader streams hang their state here
  unsigned char* held = nullptr;  // owned; records framed but not yet handed to the sink
  int heldCapacity = 0;
  int heldUsed = 0;
  std::string* collect = nullptr;  // when set, framed records are appended here, not sent
};

// Makes a writer stream; bufflen is rounded down to a multiple of 8 and kept within 16..65536.
// Returns null when memory runs out.
FCGX_Stream* createWriterStream(int connection, int requestId, int bufflen, int type, SinkFn sink);

// Lets the writer collect up to `bytes` of full records before it hands them to the sink in one
// call; a flush or close hands over everything at once. The records are the same bytes either
// way: only the number of transport writes changes. False (and nothing changed) when memory
// runs out or the stream is no writer of this core.
bool holdFullRecords(FCGX_Stream* stream, int bytes);

// Makes the writer append its framed records to `bytes` instead of handing them to the sink, so
// that the caller can send several streams' records in one transport write. A stream that
// cannot append (memory) fails like one whose write failed.
void collectRecordsInto(FCGX_Stream* stream, std::string* bytes);

// The stream's state, or null for a stream this core did not make.
StreamState* stateOf(FCGX_Stream* stream);

}  // namespace fcgx
