// The application's answer handed to the host: status, response headers, body.
#include "base/ascii.h"
#include "frontend/frontend.h"
#include "frontend/header_lines.h"

namespace {

// Removes the parameter of exactly this name from the response headers, then inserts it anew.
void replaceResponseHeader(Request* request, const char* name, const char* value) {
  param_free(pblock_remove(name, request->srvhdrs));
  pblock_nvinsert(name, value, request->srvhdrs);
}

// A null bufferSize gives 0 without any lookup.
int getVariable(RequestRecord* record, const char* name, char* buffer, int* bufferSize) {
  return bufferSize ? lookupVariable(record, name, buffer, *bufferSize) : 0;
}

int clientConnected(RequestRecord* record) { return net_isalive(record->host->session->csd); }

}  // namespace

int writeBody(RequestRecord* record, const char* bytes, int count) {
  return net_write(record->host->session->csd, bytes, count);
}

int sendHeaders(RequestRecord* record, const char* statusText, char* headerLines) {
  Session* session = record->host->session;
  Request* request = record->host->request;
  int status = leadingStatusNumber(statusText);
  // Set before the loop as a default, so a response without its own content-type goes out as
  // text/html.
  replaceResponseHeader(request, "content-type", "text/html");
  char* cursor = headerLines;
  HeaderLine line{};
  while (cursor && nextHeaderLine(&cursor, &line)) {
    if (base::equalIgnoringAsciiCase(line.name, "content-type")) {
      // The lower-case literal matters: removal goes by exact name, so inserting "Content-Type" as
      // spelled would leave the default beside it.
      replaceResponseHeader(request, "content-type", line.value);
    } else if (base::equalIgnoringAsciiCase(line.name, "set-cookie")) {
      // Nothing is removed first, so two cookies both reach the client.
      pblock_nvinsert("set-cookie", line.value, request->srvhdrs);
    } else if (base::equalIgnoringAsciiCase(line.name, "status")) {
      // Overrides statusText and is not forwarded as a header; the last such line wins.
      status = leadingStatusNumber(line.value);
    } else {
      replaceResponseHeader(request, line.name, line.value);
    }
  }
  // Must follow the loop, which may still change status, and precede protocol_start_response,
  // which sends the status and headers.
  protocol_status(session, request, status, nullptr);
  return protocol_start_response(session, request);
}

// Initialized by position, so the order must match ServerAdapter's members.
const ServerAdapter serverAdapter = {cgiVariableTable, kCgiVariableCount, writeBody, getVariable, sendHeaders,
                                     clientConnected};
