#include "frontend/failure_report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "appmgr/app_manager.h"
#include "base/ascii.h"
#include "os_win32/calling_thread.h"
#include "os_win32/timed_io.h"

namespace {

// The longest request line a report shows; a longer one is cut and ends with "...".
constexpr size_t kShownRequestLine = 300;

// Appends `text` to the line as a log line shows it; false once the room is full.
bool appendShown(const char* text, char* out, size_t room, size_t& used) {
  for (; *text; ++text) {
    // Keeps one place free for the terminator that requestLineOf writes at out[used].
    if (used + 1 >= room) return false;
    out[used++] = base::shownInLogLine(*text);
  }
  return true;
}

// "METHOD URI?QUERY", with " PROTOCOL" when `withProtocol`, from the host's request line block as a
// log line shows it, cut with "..." when it does not fit.
// The log line's text has the query and the protocol; the status page's neither, only a mark of
// the query.
enum class RequestText { LogLine, StatusPage };

void requestTextOf(const RequestRecord* record, RequestText form, char* out, size_t room) {
  out[0] = '\0';
  Request* request = record->host ? record->host->request : nullptr;
  if (!request) return;
  const char* method = pblock_findval("method", request->reqpb);
  const char* uri = pblock_findval("uri", request->reqpb);
  const char* query = pblock_findval("query", request->reqpb);
  const char* protocol = pblock_findval("protocol", request->reqpb);
  const bool logLine = form == RequestText::LogLine;
  size_t used = 0;
  const bool whole = appendShown(method ? method : "-", out, room, used) && appendShown(" ", out, room, used) &&
                     appendShown(uri ? uri : "-", out, room, used) &&
                     (!query || (appendShown("?", out, room, used) &&
                                 appendShown(logLine ? query : "...", out, room, used))) &&
                     (!logLine ||
                      (appendShown(" ", out, room, used) && appendShown(protocol ? protocol : "-", out, room, used)));
  out[used] = '\0';
  if (!whole && room > 4) std::memcpy(out + room - 4, "...", 4);
}

void requestLineOf(const RequestRecord* record, char* out, size_t room) {
  requestTextOf(record, RequestText::LogLine, out, room);
}

const char* bindPathOf(const RequestRecord* record) { return record->bindPath ? record->bindPath : ""; }

// The longest client address and Host a report shows; a longer one is cut and ends with "...".
constexpr size_t kShownPeer = 160;

// " [request #1a2b, client 192.0.2.7, host www.example.com]": the request's id, who asked and which
// site it asked for, as a log line shows them (the Host is the client's own text). Empty
// without a host request.
void peerOf(const RequestRecord* record, char* out, size_t room) {
  out[0] = '\0';
  if (!record->host || !record->host->session || !record->host->request) return;
  const char* address = pblock_findval("ip", record->host->session->client);
  const char* site = pblock_findval("host", record->host->request->headers);
  const LogIdText id = logIdOf(record);
  size_t used = 0;
  const bool whole = appendShown(" [", out, room, used) &&
                     (record->logId == 0 ||
                      (appendShown("request ", out, room, used) && appendShown(id.text, out, room, used) &&
                       appendShown(", ", out, room, used))) &&
                     appendShown("client ", out, room, used) && appendShown(address ? address : "-", out, room, used) &&
                     appendShown(", host ", out, room, used) && appendShown(site ? site : "-", out, room, used) &&
                     appendShown("]", out, room, used);
  out[used] = '\0';
  if (!whole && room > 5) std::memcpy(out + room - 5, "...]", 5);
}

std::atomic<uint32_t> lastLogId{0};

}  // namespace

void assignLogId(RequestRecord* record) {
  uint32_t id = lastLogId.fetch_add(1, std::memory_order_relaxed) + 1;
  if (id == 0) id = lastLogId.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 means none
  record->logId = id;
}

LogIdText logIdOf(const RequestRecord* record) {
  LogIdText shown{};
  if (record->logId != 0) std::snprintf(shown.text, sizeof shown.text, "#%lx", static_cast<unsigned long>(record->logId));
  return shown;
}

void reportRequestFailure(RequestRecord* record, FailureCause cause, const char* answer, const char* format, ...) {
  if (record->failureReported) return;
  record->failureReported = true;
  char line[kShownRequestLine + 1];
  requestLineOf(record, line, sizeof line);
  char detail[400];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(detail, sizeof detail, format, arguments);
  va_end(arguments);
  char peer[kShownPeer + 1];
  peerOf(record, peer, sizeof peer);
  const base::LogLevel level = cause == FailureCause::ClientGone ? base::LogLevel::Warning : base::LogLevel::Error;
  if (record->bindPath)
    base::logLine(level, "Request to [%s] \"%s\" failed (%s%s%s): %s%s", record->bindPath, line,
                  failureCauseName(cause), answer ? ", " : "", answer ? answer : "", detail, peer);
  else
    base::logLine(level, "Request \"%s\" failed (%s%s%s): %s%s", line, failureCauseName(cause), answer ? ", " : "",
                  answer ? answer : "", detail, peer);
  countRequest(record->pool, cause);
}

void reportConnectFailure(RequestRecord* record) {
  if (record->failureReported) return;
  record->failureReported = true;
  char line[kShownRequestLine + 1];
  requestLineOf(record, line, sizeof line);
  char peer[kShownPeer + 1];
  peerOf(record, peer, sizeof peer);
  const char* why = os::isUnknownHostError(static_cast<uint32_t>(record->errorCode)) ? "; its host is not known" : "";
  base::logLine(base::LogLevel::Error, "tid %d Could not connect to %s: request \"%s\" failed (connect, 502)%s%s",
                static_cast<int>(os::currentThreadId()), bindPathOf(record), line, why, peer);
  countRequest(record->pool, FailureCause::Connect);
}

void requestTargetOf(const RequestRecord* record, char* out, size_t room) {
  requestTextOf(record, RequestText::StatusPage, out, room);
}

void countServedRequest(const RequestRecord* record) { countRequest(record->pool, FailureCause::None); }

void reportPoolWaits(RequestRecord* record, uint32_t seconds) {
  reportRequestFailure(record, FailureCause::CrashLoopWait, "503",
                       "the pool starts no process for %lu s more: its processes kept ending right after their start",
                       static_cast<unsigned long>(seconds));
}

namespace {

// The one-line body of an answer the module gives itself.
const char* bodyOfStatus(int status) {
  switch (status) {
    case 400: return "400 Bad Request\n";
    case 408: return "408 Request Timeout\n";
    case 413: return "413 Request Entity Too Large\n";
    case 504: return "504 Gateway Timeout\n";
    default: return "503 Service Unavailable\n";
  }
}

}  // namespace

bool answerWithStatus(RequestRecord* record, int status, uint32_t retryAfterSeconds) {
  Session* session = record->host->session;
  Request* request = record->host->request;
  if (request->senthdrs) return false;
  const char* body = bodyOfStatus(status);
  char length[12];
  std::snprintf(length, sizeof length, "%u", static_cast<unsigned>(std::strlen(body)));
  if (status == 503) {
    char retryAfter[12];
    std::snprintf(retryAfter, sizeof retryAfter, "%lu",
                  static_cast<unsigned long>(retryAfterSeconds != 0 ? retryAfterSeconds : 1));
    pblock_nvinsert("retry-after", retryAfter, request->srvhdrs);
  }
  pblock_nvinsert("content-type", "text/plain", request->srvhdrs);
  pblock_nvinsert("content-length", length, request->srvhdrs);
  protocol_status(session, request, status, nullptr);
  if (protocol_start_response(session, request) != REQ_ABORTED)
    net_write(session->csd, body, static_cast<int>(std::strlen(body)));
  return true;
}
