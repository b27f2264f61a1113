// The web-server side of FastCGI over one connection per request.
//
//   connectToApplication ─> sendRequest ─> readResponse ─> close
//          │ (no connection: message, nothing sent)   any failure ─> sendAbortRequest ─> close
//
// sendRequest frames the begin-request record, the parameter records and a body held in memory
// into one transport write; a body in a file follows it, eight full input records per write.
// Records are framed by the wire's record writer (fcgi/) and leave through the transport.
#pragma once

#include "frontend/request_record.h"

// 1 when every stage succeeded, else 0 with record->errorCode non-zero.
int runExchange(RequestRecord* record);

int connectToApplication(RequestRecord* record);
int sendRequest(RequestRecord* record);
int readResponse(RequestRecord* record);
int sendAbortRequest(RequestRecord* record);
