// The stages of one request on the host side, in the order the service entry runs them:
//
//   FCGIServiceHandler: copy the request's texts ─> route ─> buildCgiVariables
//     ─> captureRequestBody ─> runExchange (exchange/) ─> the answer through serverAdapter
//
// Each stage touches only its own request record and client connection.
#pragma once

#include <memory>

#include "frontend/request_record.h"

constexpr int kCgiVariableCount = 33;
extern const CgiVariableRow cgiVariableTable[kCgiVariableCount];

// Fills record->variables: the table's variables that have a value, REQUEST_URI, SCRIPT_FILENAME,
// DOCUMENT_ROOT and GATEWAY_INTERFACE, every other request header as HTTP_<NAME>, then the custom
// ones; every value whole, the paths under the pool's DocumentRoot when it has one. False when
// memory ran out; the record then owns whatever was built.
bool buildCgiVariables(RequestRecord* record);

// Looks a custom variable up: an "http_" name as the request header its rest names ("_" -> "-"),
// then any name among the host's own blocks (reqpb, vars, the client's), never among the other
// request headers. Copies at most size - 1 characters and returns 1 when found, else 0.
int lookupVariable(RequestRecord* record, const char* name, char* buffer, int size);

// Reads the whole request body: below 49152 bytes into memory, else into a temporary file that
// is deleted when closed. Returns 1 with the whole announced body held, 0 otherwise (the record
// then holds no body); a body over the module's limit has been answered with 413.
int captureRequestBody(RequestRecord* record);

// The relay operations of serverAdapter.
int writeBody(RequestRecord* record, const char* bytes, int count);
int sendHeaders(RequestRecord* record, const char* statusText, char* headerLines);

// Frees everything the record owns, then the record; the bind path is not the record's.
void freeRequestRecord(RequestRecord* record);
struct RequestRecordDeleter {
  void operator()(RequestRecord* record) const { freeRequestRecord(record); }
};
using RequestRecordPtr = std::unique_ptr<RequestRecord, RequestRecordDeleter>;

// When the routed pool waits before starting processes again, answers 503 with Retry-After (the
// wait's rest, in seconds) and returns true: no application is contacted and no body is read.
bool answerWhilePoolWaits(RequestRecord* record);

// The stages after routing found a bind path: variables, body, exchange. Returns 0 or -3.
int serveRoutedRequest(RequestRecord* record);
