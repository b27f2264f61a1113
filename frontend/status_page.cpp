// FCGIStatusHandler: the pools' status as a page, text by default, JSON with ?json, HTML with ?html,
// the OpenMetrics text format with ?openmetrics.
#include <cstdio>

#include "status/status_collector.h"
#include "status/status_model.h"
#include "base/log.h"
#include "base/memory.h"
#include "frontend/nsapi.h"

namespace {

constexpr int kStatusOk = 200;

// The page's head and body through the host: a page is built whole before anything is sent, so a
// failure leaves the host's own answer to give.
int sendPage(Session* session, Request* request, const char* contentType, const base::ByteBuffer& page) {
  char length[24];
  std::snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(page.size()));
  param_free(pblock_remove("content-type", request->srvhdrs));
  pblock_nvinsert("content-type", contentType, request->srvhdrs);
  pblock_nvinsert("content-length", length, request->srvhdrs);
  // Every request sees the pools as they are now.
  pblock_nvinsert("cache-control", "no-store", request->srvhdrs);
  protocol_status(session, request, kStatusOk, nullptr);
  if (protocol_start_response(session, request) == REQ_ABORTED) return REQ_EXIT;
  if (net_write(session->csd, page.chars(), static_cast<int>(page.size())) == NSAPI_IO_ERROR) return REQ_EXIT;
  return REQ_PROCEED;
}

}  // namespace

extern "C" __declspec(dllexport) int FCGIStatusHandler(pblock*, Session* session, Request* request) {
  if (!session || !request) return REQ_EXIT;
  const status::PageRequest pageRequest = status::pageRequestOfQuery(pblock_findval("query", request->reqpb));
  status::Snapshot snapshot;
  base::ByteBuffer page;
  if (!collectStatus(snapshot) || !status::renderStatus(snapshot, pageRequest, page)) {
    base::logLine(base::LogLevel::Error, "Unable to allocate memory\n");
    return REQ_EXIT;
  }
  return sendPage(session, request, status::contentTypeOf(pageRequest.format), page);
}
