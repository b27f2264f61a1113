// One line for every request that fails, with its cause, the bind path and the request line, and
// its count among the pool's figures; and the answers the module gives itself (400, 408 and 413 for a
// body the client did not send as announced, 503, 504).
//
//   Request to [app1] "GET /a.fcgi?x=1 HTTP/1.1" failed (time limit, 504): the application sent nothing for 5 s ...
//       ... [request #2f1, client 192.0.2.7, host www.example.com]
//   tid 12 Could not connect to app1: request "GET /a.fcgi HTTP/1.1" failed (connect, 502) [request #2f2, client ...]
//
// Each failed request is reported once (the record remembers it); a served one is counted as served.
#pragma once

#include <cstdint>

#include "appmgr/pool_counters.h"
#include "base/log.h"
#include "frontend/request_record.h"

// Gives the request the next short id of its log lines: its failure line and the lines of its
// application's error stream say "#ID", so that they can be told apart and found together.
void assignLogId(RequestRecord* record);
// "#1a2b", the request's id as its lines show it; empty for a request that has none.
struct LogIdText {
  char text[12];
};
LogIdText logIdOf(const RequestRecord* record);

// "METHOD URI" of the request, for the status page, where its process shows it: a query is only
// marked ("METHOD URI?..."), since it may carry a client's secrets and the page is an answer to
// someone else. Cut with "..." when it does not fit `room`.
void requestTargetOf(const RequestRecord* record, char* out, size_t room);

// `answer`: what the client gets ("504", "502", "response cut"), or null when it gets nothing.
void reportRequestFailure(RequestRecord* record, FailureCause cause, const char* answer, const char* format, ...)
    BASE_PRINTF_FORMAT(4, 5);
// The pool of the request could not be reached: the line begins "tid N Could not connect to BINDPATH".
void reportConnectFailure(RequestRecord* record);

// The failure of a request refused while its pool waits `seconds` before it starts processes again.
void reportPoolWaits(RequestRecord* record, uint32_t seconds);
// A request served whole.
void countServedRequest(const RequestRecord* record);

// Answers with `status` (400, 408, 413, 503 or 504) and a one-line body through the host's
// operations, a whole answer of known length; a 503 carries Retry-After. False when the host had
// already begun the response.
bool answerWithStatus(RequestRecord* record, int status, uint32_t retryAfterSeconds);
