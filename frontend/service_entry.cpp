// The NSAPI entry functions and the life of one request record.
#include <cstdio>

#include "appmgr/app_manager.h"
#include "base/memory.h"
#include "base/text.h"
#include "exchange/exchange.h"
#include "frontend/content_length.h"
#include "frontend/failure_report.h"
#include "frontend/frontend.h"

namespace {

constexpr int kStatusBadRequest = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusTooLarge = 413;

// What the client sent as its body's length; anything but a plain decimal number is refused.
ContentLength::Form readContentLength(RequestRecord* record) {
  const char* text = pblock_findval("content-length", record->host->request->headers);
  const ContentLength length = parseContentLength(text);
  record->contentLength = length.value;
  return length.form;
}

// The host answers with its own page for `status`, as it does for a file it does not find.
int answeredByHost(RequestRecord* record, int status) {
  protocol_status(record->host->session, record->host->request, status, nullptr);
  return REQ_ABORTED;
}

bool copyRequestTexts(RequestRecord* record) {
  Request* request = record->host->request;
  const char* query = pblock_findval("query", request->reqpb);
  char* uri = pblock_findval("uri", request->reqpb);
  const char* method = pblock_findval("method", request->reqpb);
  const char* pathInfo = pblock_findval("path-info", request->vars);
  const char* path = pblock_findval("path", request->vars);
  const char* contentType = pblock_findval("content-type", request->headers);
  if (!path && uri) path = request_translate_uri(uri, record->host->session);
  // A text the host does not have stays null in the record.
  struct Copy {
    const char* text;
    char** into;
  } copies[] = {{pathInfo, &record->pathInfo}, {path, &record->path}, {method, &record->method},
                {query, &record->query}, {contentType, &record->contentType}};
  for (const Copy& copy : copies) {
    if (copy.text && !(*copy.into = base::duplicateText(copy.text).release())) return false;
  }
  return true;
}

// A failed request that the module answers itself (400, 408 or 413 for the client's body, 503 or
// 504) is an answer: REQ_PROCEED; anything else is the host's to give.
int answerOfTheModule(RequestRecord* record) {
  if (record->answerStatus != 0 && answerWithStatus(record, record->answerStatus, record->retryAfterSeconds))
    return REQ_PROCEED;
  return REQ_EXIT;
}

}  // namespace

void freeRequestRecord(RequestRecord* record) {
  if (!record) return;
  releaseRoute(record->pool);
  if (record->bodyFile) std::fclose(record->bodyFile);
  if (record->variables) {
    for (char** entry = record->variables; *entry; ++entry) base::releaseAllocation(*entry);
    base::releaseAllocation(record->variables);
  }
  base::releaseAllocation(record->bodyBuffer);
  base::releaseAllocation(record->pathInfo);
  base::releaseAllocation(record->path);
  base::releaseAllocation(record->method);
  base::releaseAllocation(record->query);
  base::releaseAllocation(record->contentType);
  delete record->host;
  delete record;
}

int serveRoutedRequest(RequestRecord* record) {
  if (answerWhilePoolWaits(record)) return REQ_PROCEED;
  // A request whose variables or body could not be gathered whole is not passed on: the
  // application would act on it as if it were the client's.
  if (!buildCgiVariables(record)) {
    reportRequestFailure(record, FailureCause::Other, "502", "memory ran out for its CGI variables");
    return REQ_EXIT;
  }
  if (!captureRequestBody(record)) return answerOfTheModule(record);
  if (runExchange(record)) {
    countServedRequest(record);
    return REQ_PROCEED;
  }
  return answerOfTheModule(record);
}

extern "C" __declspec(dllexport) int FCGIServiceHandler(pblock* parameters, Session* session, Request* request) {
  RequestRecordPtr record(base::tryMake<RequestRecord>().release());
  if (!record) return REQ_EXIT;
  record->host = base::tryMake<HostRequest>(HostRequest{parameters, session, request}).release();
  if (!record->host) return REQ_EXIT;
  assignLogId(record.get());
  if (!copyRequestTexts(record.get())) {
    reportRequestFailure(record.get(), FailureCause::Other, "502", "memory ran out for its texts");
    return REQ_EXIT;
  }
  switch (readContentLength(record.get())) {
    case ContentLength::Form::Valid: break;
    case ContentLength::Form::Malformed: return answeredByHost(record.get(), kStatusBadRequest);
    case ContentLength::Form::TooLarge:
      reportRequestFailure(record.get(), FailureCause::TooLarge, "413", "its Content-Length is past 4294967295 bytes");
      return answeredByHost(record.get(), kStatusTooLarge);
  }
  RouteMiss miss = RouteMiss::NoApplication;
  record->pool = record->path ? route(record->path, &miss) : nullptr;
  record->bindPath = record->pool ? bindPathOf(*record->pool) : nullptr;
  if (!record->bindPath && (miss == RouteMiss::NoScript || miss == RouteMiss::NoApplication)) {
    // Nothing here serves the path (a script that is not there, a browser's favicon.ico that no
    // application matches): the client's mistake, as any missing file is.
    base::logLine(base::LogLevel::Info, miss == RouteMiss::NoScript ? "No script at %s: 404" : "No application serves %s: 404",
                  record->path ? record->path : "its path");
    return answeredByHost(record.get(), kStatusNotFound);
  }
  if (!record->bindPath) {
    reportRequestFailure(record.get(), FailureCause::Other, "502",
                         "no application serves %s (no application subkey matches it, or the script does not exist)",
                         record->path ? record->path : "its path");
    return REQ_EXIT;
  }
  return serveRoutedRequest(record.get());
}

extern "C" __declspec(dllexport) int FCGIAuthTransHandler(pblock*, Session*, Request*) { return REQ_PROCEED; }

// For the host's stop: how long, in seconds, its requests in flight may take to finish once it
// has stopped taking new ones. The pools are stopped after that, at the module's unload.
extern "C" __declspec(dllexport) unsigned long FCGIStopTimeout(void) { return globalSettings.stopTimeoutSeconds; }

// For the host: read the configuration again, as after a change of it (the monitor does, within a
// moment). Only a re-read: what is read is still the administrators' key alone.
extern "C" __declspec(dllexport) void FCGIReload(void) { requestReload(); }
