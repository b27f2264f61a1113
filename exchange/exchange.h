// The web-server side of FastCGI over one connection per request.
//
//   connectToApplication ─> sendRequest ─(sent, or a write failed)─> readResponse ─> close
//          │ (no connection: message, nothing sent)   any failure ─> sendAbortRequest ─> close
//
// sendRequest frames the begin-request record, the parameter records and a body held in memory
// into one transport write; a body in a file follows it, eight full input records per write. The
// input stream always ends with its empty record, also without a body. When a write fails (the
// application answered early and closed), the response it sent is still read: a complete one,
// end-request record included, serves the request.
// Records are framed by the wire's record writer (fcgi/) and leave through the transport.
#pragma once

#include "frontend/request_record.h"

// 1 when every stage succeeded, else 0 with record->errorCode non-zero.
int runExchange(RequestRecord* record);

int connectToApplication(RequestRecord* record);
enum class Sending { Sent, WriteFailed, OutOfMemory };
Sending sendRequest(RequestRecord* record);
int readResponse(RequestRecord* record);
int sendAbortRequest(RequestRecord* record);
