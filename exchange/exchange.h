// The web-server side of FastCGI over one connection per request.
//
//   connectToApplication ─> sendBeginRequest ─> sendParams ─> sendStdin ─> readResponse ─> close
//          │ (no connection: message, nothing sent)       any failure ─> sendAbortRequest ─> close
#pragma once

#include "frontend/request_record.h"

// 1 when every stage succeeded, else 0 with record->errorCode non-zero.
int runExchange(RequestRecord* record);

int connectToApplication(RequestRecord* record);
int sendBeginRequest(RequestRecord* record);
int sendParams(RequestRecord* record);
int sendStdin(RequestRecord* record);
int readResponse(RequestRecord* record);
int sendAbortRequest(RequestRecord* record);
