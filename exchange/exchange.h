// The web-server side of FastCGI: one request over a connection of its pool's dispatcher.
//
//   obtainConnection ─> sendRequest ─(sent, answer over, or a write failed)─> readToEnd ─> returnConnection
//     │ kept, idle        │ │ a write that waits takes the answer sent so far ─┘ (one reader)
//     │ or a new one      │ closed before it took a byte, or (kept; GET, HEAD without a body)
//     │                   │ before any byte of the answer: sent again, once, on another connection
//     └ busy pool: waits in the queue; 503 at QueueTimeout        any failure ─> abort record, closed
//
// Every record of the answer must be the request's own (its request id, which differs from the
// previous request's on the same connection; version 1), and nothing may follow the end-request
// record: anything else is a protocol error, which fails the request (502, or the response cut),
// closes the connection for good and has the request's one failure line say what was sent.
//
// sendRequest frames the begin-request record (FCGI_KEEP_CONN when the pool keeps connections),
// the parameter records and a body held in memory into one transport write; a body in a file
// follows it, eight full input records per write. The input stream always ends with its empty
// record, also without a body. The exchange is full duplex: an application may answer, at any
// length, before it reads its input; while a write waits, what the application has sent is taken
// and relayed to the client at once, and once the answer is over (its end-request record came, or
// the connection ended) the sending stops and the connection is closed, not kept. When a write
// fails (the application answered early and closed), the response it sent is still read: a
// complete one, end-request record included, serves the request. No transfer towards the
// application waits longer than the pool's ActivityTimeout without a byte moving either way (nor
// past its RequestTimeout); a limit that passes ends the request with 504, or cuts a response that
// has begun, and the process is presumed hung: told to stop, then ended. A client
// that goes away ends the exchange at once, or, while the module waits for the application or in
// the pool's queue, within about a second (the client is looked at once a second of waiting).
// Records are framed by the wire's record writer (fcgi/).
#pragma once

#include "frontend/request_record.h"

// 1 when the request was served, else 0 with record->errorCode non-zero (and record->answerStatus
// set when the front end is to answer 503 or 504 itself). Every failure is reported once.
int runExchange(RequestRecord* record);
