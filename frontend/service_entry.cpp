// The NSAPI entry functions and the life of one request record.
#include <cstdlib>
#include <cstring>
#include <new>

#include "appmgr/app_manager.h"
#include "exchange/exchange.h"
#include "frontend/content_length.h"
#include "frontend/frontend.h"

namespace {

// A copy of the text, or null for none; false when memory ran out.
bool copyText(const char* text, char** into) {
  *into = nullptr;
  if (!text) return true;
  size_t length = std::strlen(text) + 1;
  *into = static_cast<char*>(std::malloc(length));
  if (!*into) return false;
  std::memcpy(*into, text, length);
  return true;
}

bool copyRequestTexts(RequestRecord* record) {
  Request* request = record->host->request;
  const char* query = pblock_findval("query", request->reqpb);
  char* uri = pblock_findval("uri", request->reqpb);
  const char* method = pblock_findval("method", request->reqpb);
  const char* pathInfo = pblock_findval("path-info", request->vars);
  const char* path = pblock_findval("path", request->vars);
  const char* contentType = pblock_findval("content-type", request->headers);
  const char* contentLength = pblock_findval("content-length", request->headers);
  if (!path && uri) path = request_translate_uri(uri, record->host->session);
  record->contentLength = parseContentLength(contentLength);
  return copyText(pathInfo, &record->pathInfo) && copyText(path, &record->path) && copyText(method, &record->method) &&
         copyText(query, &record->query) && copyText(contentType, &record->contentType);
}

}  // namespace

void freeRequestRecord(RequestRecord* record) {
  if (!record) return;
  if (record->bodyFile) std::fclose(record->bodyFile);
  if (record->variables) {
    for (char** entry = record->variables; *entry; ++entry) std::free(*entry);
    std::free(record->variables);
  }
  std::free(record->bodyBuffer);
  std::free(record->pathInfo);
  std::free(record->path);
  std::free(record->method);
  std::free(record->query);
  std::free(record->contentType);
  delete record->host;
  delete record;
}

int serveRoutedRequest(RequestRecord* record) {
  // A request whose variables or body could not be gathered whole is not passed on: the
  // application would act on it as if it were the client's.
  if (!buildCgiVariables(record)) return REQ_EXIT;
  if (!captureRequestBody(record)) return REQ_EXIT;
  runExchange(record);
  return record->errorCode == 0 ? REQ_PROCEED : REQ_EXIT;
}

extern "C" __declspec(dllexport) int FCGIServiceHandler(pblock* parameters, Session* session, Request* request) {
  RequestRecordPtr record(new (std::nothrow) RequestRecord);
  if (!record) return REQ_EXIT;
  record->host = new (std::nothrow) HostRequest{parameters, session, request};
  if (!record->host) return REQ_EXIT;
  if (!copyRequestTexts(record.get())) return REQ_EXIT;
  record->bindPath = record->path ? route(record->path) : nullptr;
  if (!record->bindPath) return REQ_EXIT;
  return serveRoutedRequest(record.get());
}

extern "C" __declspec(dllexport) int FCGIAuthTransHandler(pblock*, Session*, Request*) { return REQ_PROCEED; }
