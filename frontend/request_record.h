// One request on its way through the module.
//
//   FCGIServiceHandler ──> RequestRecord ──> route ──> buildCgiVariables ──> captureRequestBody
//                              │                                              │
//                              └── host: HostRequest {parameters, session, request}
//                                                                             v
//                          ServerAdapter.sendHeaders / writeBody  <── runExchange (exchange/)
//                          ServerAdapter.clientConnected          <── (while it waits)
#pragma once

#include <cstdint>
#include <cstdio>

#include "frontend/nsapi.h"

struct Application;

struct HostRequest {
  pblock* parameters = nullptr;
  Session* session = nullptr;
  Request* request = nullptr;
};

// The texts, the variable list (its entries and the list itself) and the body buffer come from
// base::tryAllocate or base::duplicateText, and freeRequestRecord gives them back with
// base::releaseAllocation; the body file is a C stream, closed there too.
struct RequestRecord {
  HostRequest* host = nullptr;
  void* impersonationToken = nullptr;   // HANDLE of an access token, or null
  char* method = nullptr;
  char* query = nullptr;
  char* path = nullptr;
  char* pathInfo = nullptr;
  uint32_t contentLength = 0;
  char* contentType = nullptr;
  uint32_t bodyBufferLength = 0;
  unsigned char* bodyBuffer = nullptr;
  FILE* bodyFile = nullptr;
  char** variables = nullptr;
  int32_t role = 1;
  int32_t keepConnection = 0;
  // The pool routing chose, carried to the request's end (a record of the table lives until the
  // teardown); null: `bindPath` is no pool's and is connected to directly.
  Application* pool = nullptr;
  const char* bindPath = nullptr;        // the pool's, borrowed from its record
  int32_t connection = -1;
  uint16_t requestId = 1;                // the id its records carry on that connection (never 0)
  int32_t errorCode = 0;
  // A failure the module answers itself: 400, 408 or 413 for the client's body (set by the body
  // capture), 503 (with Retry-After) or 504 (set by the exchange); 0 leaves the answer to the host
  // (its 502 for REQ_EXIT, or a response cut where one had begun).
  int32_t answerStatus = 0;
  uint32_t retryAfterSeconds = 0;
  bool failureReported = false;          // the failure's line is written and counted
  uint32_t logId = 0;                    // the request's short id in its log lines ("#1a2b"); 0: none yet
};

enum CgiVariableSource {
  HeaderParameter = 0,
  RequestLineParameter = 1,
  RequestVariable = 2,
  ClientParameter = 3,
  ClientHostName = 4,
  SecurityState = 5,
  ServerHostName = 6,
  ServerPort = 7,
  ServerSoftware = 8,
  ServerUrl = 9,
};

struct CgiVariableRow {
  const char* cgiName;
  const char* hostName;   // null for the computed sources
  CgiVariableSource source;
};

// The constant record through which the exchange reaches the host.
struct ServerAdapter {
  const CgiVariableRow* variableTable;
  int variableCount;
  int (*writeBody)(RequestRecord* record, const char* bytes, int count);
  int (*getVariable)(RequestRecord* record, const char* name, char* buffer, int* bufferSize);
  int (*sendHeaders)(RequestRecord* record, const char* statusText, char* headerLines);
  // 1 while the client's connection is open, 0 once the client has closed or reset it; takes no
  // byte from it. The exchange asks while it waits for the application.
  int (*clientConnected)(RequestRecord* record);
};

extern const ServerAdapter serverAdapter;
