// The answer for a pool that waits before starting processes again: 503 with the wait's rest.
#include <cstdio>
#include <cstring>

#include "appmgr/app_manager.h"
#include "frontend/frontend.h"

namespace {

constexpr int kStatusUnavailable = 503;
constexpr char kUnavailableBody[] = "503 Service Unavailable\n";

}  // namespace

bool answerWhilePoolWaits(RequestRecord* record) {
  const uint32_t seconds = poolRetryAfterSeconds(record->bindPath);
  if (seconds == 0) return false;
  Session* session = record->host->session;
  Request* request = record->host->request;
  char retryAfter[12];
  std::snprintf(retryAfter, sizeof retryAfter, "%lu", static_cast<unsigned long>(seconds));
  char length[12];
  std::snprintf(length, sizeof length, "%u", static_cast<unsigned>(std::strlen(kUnavailableBody)));
  pblock_nvinsert("retry-after", retryAfter, request->srvhdrs);
  pblock_nvinsert("content-type", "text/plain", request->srvhdrs);
  pblock_nvinsert("content-length", length, request->srvhdrs);
  protocol_status(session, request, kStatusUnavailable, nullptr);
  if (protocol_start_response(session, request) != REQ_ABORTED)
    net_write(session->csd, kUnavailableBody, static_cast<int>(std::strlen(kUnavailableBody)));
  return true;
}
