// The host operations behind __nsapi30_table, and the builder calls of nshost.h.
//
//   Session ── host_private ──> SessionState ── connection (csd) ── ResponseState
//                                           ├─ buffer (inbuf: the body bytes already read)
//                                           └─ texts: results handed to the module, freed with the session
//   Request ── host_private ──> RequestState (the reason text of protocol_status)
//
// net_write sees only the connection, so the response's framing lives in the connection, which
// belongs to exactly one Session, which serves exactly one request.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/http_parser.h"
#include "host/nshost.h"

struct pblock {
  std::vector<pb_param*> params;  // insertion order
};

namespace {

enum class ResponsePhase { Idle, Started, Raw };

struct ResponseState {
  ResponsePhase phase = ResponsePhase::Idle;
  nshost::BodyFraming framing = nshost::BodyFraming::UntilClose;
  uint64_t declaredLength = 0;
  uint64_t bodySent = 0;
  bool keepAlive = false;
  bool failed = false;
  // Bytes not sent yet: the head, until the first body bytes or the end of the response; with
  // chunked framing the latest chunk too, until the next write or the end, so that a response's
  // last chunk leaves with the chunk that ends the body. A small response leaves in one send; a
  // write of no bytes sends whatever is held at once (a module does so when more is to come
  // later, so that a pause in its output holds nothing back).
  std::string unsent;
  bool unsentChunk = false;  // `unsent` ends with a chunk of the body
};

}  // namespace

// Body bytes received from the socket before the module asked for them: a module that reads a
// large body in small pieces then costs one receive per buffer instead of one per piece. Only
// bytes of the announced body are read ahead, so the next request stays on the socket.
struct ReadAhead {
  std::unique_ptr<char[]> bytes;
  int at = 0;
  int end = 0;
};

struct nsapi_connection {
  SOCKET socket = INVALID_SOCKET;
  long long bodyRemaining = -1;  // body bytes still on the socket; -1 when unknown
  // When the whole body must have arrived; reads and the drain fail after it.
  bool hasBodyDeadline = false;
  std::chrono::steady_clock::time_point bodyDeadline;
  long long bytesRead = 0;       // body bytes handed to the module
  ReadAhead ahead;
  ResponseState response;
};

namespace {

constexpr long long kMaxDrainBytes = 1024 * 1024;
constexpr int kReadAheadBytes = 262144;
constexpr int kDrainSeconds = 5;

struct SessionState {
  nsapi_connection connection;
  netbuf buffer{};
  std::vector<std::unique_ptr<char[]>> texts;
};

struct RequestState {
  bool hasReason = false;
  std::string reason;
};

struct HostConfiguration {
  std::string docroot;
  std::string hostname = "localhost";
  conf_global_vars_s globals{};
};

HostConfiguration& configuration() {
  static HostConfiguration config;
  return config;
}

char serverVersion[] = "nshttpd/1.0";

SessionState* stateOf(Session* sn) { return sn ? static_cast<SessionState*>(sn->host_private) : nullptr; }
RequestState* stateOf(Request* rq) { return rq ? static_cast<RequestState*>(rq->host_private) : nullptr; }

// Texts handed to the module that it does not free; they live as long as the session.
char* keepText(Session* sn, const std::string& text) {
  SessionState* state = stateOf(sn);
  if (!state) return nullptr;
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  state->texts.push_back(std::move(copy));
  return state->texts.back().get();
}

char* copyText(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

bool sendAll(SOCKET s, const char* bytes, size_t count) {
  while (count > 0) {
    int chunk = static_cast<int>(std::min<size_t>(count, 1 << 30));
    int sent = ::send(s, bytes, chunk, 0);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

// Waits until the socket is readable; false on time-out or error. A negative limit waits for ever.
bool waitReadable(SOCKET s, long long limitMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval limit{static_cast<long>(limitMs / 1000), static_cast<long>(limitMs % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, limitMs >= 0 ? &limit : nullptr) == 1;
}

using Clock = std::chrono::steady_clock;

bool bodyDeadlinePassed(const nsapi_connection& conn) {
  return conn.hasBodyDeadline && Clock::now() >= conn.bodyDeadline;
}

// The wait one read of the body may take: `limitMs` (negative: no limit) cut to what is left
// before the body's deadline.
long long bodyWaitMs(const nsapi_connection& conn, long long limitMs) {
  if (!conn.hasBodyDeadline) return limitMs;
  long long left = std::chrono::duration_cast<std::chrono::milliseconds>(conn.bodyDeadline - Clock::now()).count();
  left = std::max<long long>(left, 0);
  return limitMs < 0 ? left : std::min(limitMs, left);
}

// Reads and drops what the Service function left of the body, so the next request on the
// connection starts at its own first byte. False when that is too much or takes too long.
bool drainBody(nsapi_connection& conn) {
  if (conn.bodyRemaining > kMaxDrainBytes) return false;
  auto deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
  if (conn.hasBodyDeadline) deadline = std::min(deadline, conn.bodyDeadline);
  char scratch[16384];
  while (conn.bodyRemaining > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !waitReadable(conn.socket, left)) return false;
    int want = static_cast<int>(std::min<long long>(conn.bodyRemaining, sizeof scratch));
    int got = ::recv(conn.socket, scratch, want, 0);
    if (got <= 0) return false;
    conn.bodyRemaining -= got;
  }
  return true;
}

int minorVersionOf(const char* protocol) {
  if (protocol && std::strcmp(protocol, "HTTP/1.1") == 0) return 1;
  return 0;
}

// ---- the host operations ----

char* pblockFindval(const char* name, pblock* pb) {
  if (!name || !pb) return nullptr;
  for (pb_param* p : pb->params)
    if (std::strcmp(p->name, name) == 0) return p->value;
  return nullptr;
}

pb_param* pblockRemove(const char* name, pblock* pb) {
  if (!name || !pb) return nullptr;
  auto found = std::find_if(pb->params.begin(), pb->params.end(),
                            [&](pb_param* p) { return std::strcmp(p->name, name) == 0; });
  if (found == pb->params.end()) return nullptr;
  pb_param* removed = *found;
  pb->params.erase(found);
  return removed;
}

void paramFree(pb_param* pp) {
  if (!pp) return;
  std::free(pp->name);
  std::free(pp->value);
  std::free(pp);
}

pb_param* pblockNvinsert(const char* name, const char* value, pblock* pb) {
  if (!name || !value || !pb) return nullptr;
  pb_param* pp = static_cast<pb_param*>(std::malloc(sizeof(pb_param)));
  if (!pp) return nullptr;
  pp->name = copyText(name);
  pp->value = copyText(value);
  if (!pp->name || !pp->value) {
    paramFree(pp);
    return nullptr;
  }
  pb->params.push_back(pp);
  return pp;
}

pblock* pblockCreate(int) { return new pblock; }

void pblockFree(pblock* pb) {
  if (!pb) return;
  for (pb_param* p : pb->params) paramFree(p);
  delete pb;
}

void systemFree(void* ptr) { std::free(ptr); }

void utilEnvFree(char** env) {
  if (!env) return;
  for (char** entry = env; *entry; ++entry) std::free(*entry);
  std::free(env);
}

char** pblockPb2env(pblock* pb, char** env) {
  if (!pb) return env;
  size_t held = 0;
  while (env && env[held]) ++held;
  auto** list = static_cast<char**>(std::realloc(env, (held + pb->params.size() + 1) * sizeof(char*)));
  if (!list) {
    utilEnvFree(env);
    return nullptr;
  }
  list[held] = nullptr;
  for (pb_param* p : pb->params) {
    const size_t nameLength = std::strlen(p->name), valueLength = std::strlen(p->value);
    char* entry = static_cast<char*>(std::malloc(nameLength + valueLength + 2));
    if (!entry) {
      utilEnvFree(list);
      return nullptr;
    }
    std::memcpy(entry, p->name, nameLength);
    entry[nameLength] = '=';
    std::memcpy(entry + nameLength + 1, p->value, valueLength + 1);
    list[held++] = entry;
    list[held] = nullptr;
  }
  return list;
}

char* requestTranslateUri(char* uri, Session* sn) {
  if (!uri) return nullptr;
  nshost::DecodedPath decoded = nshost::decodeRequestPath(uri);
  if (decoded.status) return nullptr;
  return keepText(sn, configuration().docroot + decoded.path);
}

char* sessionDnsLookup(Session*, int) { return nullptr; }

conf_global_vars_s* confGetglobals() { return &configuration().globals; }

char* systemVersion() { return serverVersion; }

char* httpUri2urlDynamic(const char* prefix, const char* suffix, Session* sn, Request*) {
  const HostConfiguration& config = configuration();
  std::string url = "http://" + config.hostname + ":" + std::to_string(config.globals.Vport);
  url += prefix ? prefix : "";
  url += suffix ? suffix : "";
  return keepText(sn, url);
}

// Moves up to `sz` read-ahead bytes into `buf`; returns how many.
int takeReadAhead(ReadAhead& ahead, char* buf, int sz) {
  int n = std::min(sz, ahead.end - ahead.at);
  if (n <= 0) return 0;
  std::memcpy(buf, ahead.bytes.get() + ahead.at, static_cast<size_t>(n));
  ahead.at += n;
  return n;
}

// One receive of at most `sz` bytes, never past the announced body: the count, 0 at the end of
// input, -1 on failure, on time-out, or once the body's deadline has passed (bytes that arrive
// after it are not taken, however they trickle in).
int receiveBody(nsapi_connection& conn, char* buf, int sz, int timeout) {
  if (conn.bodyRemaining > 0) sz = static_cast<int>(std::min<long long>(sz, conn.bodyRemaining));
  if (bodyDeadlinePassed(conn)) return NSAPI_IO_ERROR;
  long long limitMs = timeout == NET_INFINITE_TIMEOUT ? -1 : static_cast<long long>(timeout) * 1000;
  if (!waitReadable(conn.socket, bodyWaitMs(conn, limitMs)) || bodyDeadlinePassed(conn)) return NSAPI_IO_ERROR;
  int got = ::recv(conn.socket, buf, sz, 0);
  if (got < 0) return NSAPI_IO_ERROR;
  if (conn.bodyRemaining > 0) conn.bodyRemaining -= got;
  return got;
}

// Refills the read-ahead buffer when what is left of a known body is larger than the read.
bool refillReadAhead(nsapi_connection& conn, int sz, int timeout, int* result) {
  if (conn.bodyRemaining <= sz || sz >= kReadAheadBytes) return false;
  ReadAhead& ahead = conn.ahead;
  if (!ahead.bytes) ahead.bytes.reset(new (std::nothrow) char[kReadAheadBytes]);
  if (!ahead.bytes) return false;
  ahead.at = ahead.end = 0;
  int got = receiveBody(conn, ahead.bytes.get(), kReadAheadBytes, timeout);
  if (got > 0) ahead.end = got;
  *result = got;
  return true;
}

int netRead(SYS_NETFD sd, char* buf, int sz, int timeout) {
  if (!sd || !buf || sz < 0) return NSAPI_IO_ERROR;
  if (sz == 0) return 0;
  int got = takeReadAhead(sd->ahead, buf, sz);
  if (got == 0) {
    if (sd->bodyRemaining == 0) return 0;
    int received = 0;
    if (refillReadAhead(*sd, sz, timeout, &received)) {
      if (received <= 0) return received;
      got = takeReadAhead(sd->ahead, buf, sz);
    } else {
      got = receiveBody(*sd, buf, sz, timeout);
      if (got <= 0) return got;
    }
  }
  sd->bytesRead += got;
  return got;
}

bool flushUnsent(nsapi_connection& conn) {
  ResponseState& r = conn.response;
  r.unsentChunk = false;
  if (r.unsent.empty()) return !r.failed;
  bool sent = sendAll(conn.socket, r.unsent.data(), r.unsent.size());
  r.unsent.clear();
  if (!sent) r.failed = true;
  return sent;
}

// Sends `count` body bytes, behind what is held when something is.
bool sendWithUnsent(nsapi_connection& conn, const char* bytes, size_t count) {
  std::string& unsent = conn.response.unsent;
  conn.response.unsentChunk = false;
  if (unsent.empty()) return sendAll(conn.socket, bytes, count);
  std::string out = std::move(unsent);
  unsent.clear();
  out.append(bytes, count);
  return sendAll(conn.socket, out.data(), out.size());
}

// The chunk before goes now (with the head, while that waits); this one is held.
bool holdChunk(nsapi_connection& conn, const char* bytes, size_t count) {
  ResponseState& r = conn.response;
  if (r.unsentChunk && !flushUnsent(conn)) return false;
  r.unsent += nshost::chunkHeader(count);
  r.unsent.append(bytes, count);
  r.unsent += "\r\n";
  r.unsentChunk = true;
  return true;
}

// The chunk that ends the body joins what is held. Without the memory for it the body stays
// unended, which only closing the connection tells the client.
bool appendLastChunk(ResponseState& r) {
  try {
    r.unsent.append(nshost::kLastChunk.data(), nshost::kLastChunk.size());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int writeFramed(nsapi_connection& conn, const char* buf, int sz) {
  ResponseState& r = conn.response;
  using nshost::BodyFraming;
  switch (r.framing) {
    case BodyFraming::None:
      return sz;
    case BodyFraming::Length: {
      // Bytes past the announced length would be read as the next response: they are dropped.
      uint64_t room = r.declaredLength - r.bodySent;
      size_t n = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(sz)));
      if (n > 0 && !sendWithUnsent(conn, buf, n)) break;
      r.bodySent += n;
      return sz;
    }
    case BodyFraming::Chunked:
      if (!holdChunk(conn, buf, static_cast<size_t>(sz))) break;
      r.bodySent += static_cast<uint64_t>(sz);
      return sz;
    case BodyFraming::UntilClose:
      if (!sendWithUnsent(conn, buf, static_cast<size_t>(sz))) break;
      r.bodySent += static_cast<uint64_t>(sz);
      return sz;
  }
  r.failed = true;
  return NSAPI_IO_ERROR;
}

int netWrite(SYS_NETFD sd, const char* buf, int sz) {
  if (!sd || sz < 0 || (sz > 0 && !buf)) return NSAPI_IO_ERROR;
  ResponseState& r = sd->response;
  if (r.failed) return NSAPI_IO_ERROR;
  try {
    if (sz == 0) return r.phase != ResponsePhase::Started || flushUnsent(*sd) ? 0 : NSAPI_IO_ERROR;
    if (r.phase == ResponsePhase::Started) return writeFramed(*sd, buf, sz);
  } catch (const std::bad_alloc&) {
    r.failed = true;
    return NSAPI_IO_ERROR;
  }
  // Bytes without a started response go out as they are; nothing frames them, so the
  // connection ends after them.
  r.phase = ResponsePhase::Raw;
  r.keepAlive = false;
  if (!sendAll(sd->socket, buf, static_cast<size_t>(sz))) {
    r.failed = true;
    return NSAPI_IO_ERROR;
  }
  return sz;
}

int protocolStatus(Session*, Request* rq, int n, const char* reason) {
  if (!rq) return REQ_ABORTED;
  rq->status = n;
  if (RequestState* state = stateOf(rq)) {
    state->hasReason = reason != nullptr;
    state->reason = reason ? reason : "";
  }
  return REQ_PROCEED;
}

nshost::ResponseInput responseInputOf(Request* rq) {
  nshost::ResponseInput input;
  input.status = rq->status;
  RequestState* state = stateOf(rq);
  input.reason = state && state->hasReason ? state->reason.c_str() : nullptr;
  input.requestMinorVersion = minorVersionOf(pblockFindval("protocol", rq->reqpb));
  const char* method = pblockFindval("method", rq->reqpb);
  input.headRequest = method && std::strcmp(method, "HEAD") == 0;
  input.clientKeepAlive =
      nshost::clientWantsKeepAlive(input.requestMinorVersion, pblockFindval("connection", rq->headers));
  if (rq->srvhdrs)
    for (pb_param* p : rq->srvhdrs->params) input.headers.emplace_back(p->name, p->value);
  return input;
}

int protocolStartResponse(Session* sn, Request* rq) {
  SessionState* state = stateOf(sn);
  if (!state || !rq) return REQ_ABORTED;
  nsapi_connection& conn = state->connection;
  ResponseState& r = conn.response;
  if (r.phase == ResponsePhase::Started) return REQ_PROCEED;
  if (r.phase == ResponsePhase::Raw || r.failed) return REQ_ABORTED;
  nshost::ResponsePlan plan = nshost::planResponse(responseInputOf(rq));
  r.phase = ResponsePhase::Started;
  r.framing = plan.framing;
  r.declaredLength = plan.contentLength;
  r.keepAlive = plan.keepAlive;
  rq->senthdrs = 1;
  r.unsent = std::move(plan.head);
  return REQ_PROCEED;
}

// Whether the client is still connected, without taking any byte from it: a socket with nothing
// to read is connected; one that is readable has either bytes (a pipelined request: connected) or
// its end or an error (gone), which a peek tells apart.
int netIsalive(SYS_NETFD sd) {
  if (!sd || sd->socket == INVALID_SOCKET) return 0;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sd->socket, &readable);
  timeval now{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &now);
  if (ready == 0) return 1;
  if (ready < 0) return 0;
  char next = 0;
  return ::recv(sd->socket, &next, 1, MSG_PEEK) > 0 ? 1 : 0;
}

nsapi_dispatch_t dispatchTable = {
    pblockFindval, requestTranslateUri,  sessionDnsLookup, confGetglobals, systemVersion,
    httpUri2urlDynamic, netRead,         netWrite,         pblockRemove,   paramFree,
    pblockNvinsert,     protocolStatus,  protocolStartResponse,
    pblockCreate,       pblockFree,      systemFree,
    netIsalive,
    pblockPb2env,       utilEnvFree,
};

// The status of the host's own page after a Service function that sent nothing: the error
// status it set with protocol_status before it returned REQ_ABORTED (a 404 for a file it did not
// find, say), else 502.
int hostErrorStatus(const Request* rq, int result) {
  const bool statusGiven = result == REQ_ABORTED && rq->status >= 400 && rq->status <= 599;
  return statusGiven ? rq->status : 502;
}

// After the Service call: the host's own error page, or the end of the module's response.
bool completeResponse(nsapi_connection& conn, Request* rq, int result) {
  ResponseState& r = conn.response;
  switch (r.phase) {
    case ResponsePhase::Raw:
      return false;
    case ResponsePhase::Idle: {
      if (result == REQ_PROCEED) return false;  // handled, yet nothing to send: end the connection
      nshost::ResponseInput input = responseInputOf(rq);
      bool keepAlive = input.clientKeepAlive && conn.bodyRemaining <= kMaxDrainBytes;
      std::string reply = nshost::simpleResponse(hostErrorStatus(rq, result), keepAlive, input.headRequest);
      r.phase = ResponsePhase::Started;
      return sendAll(conn.socket, reply.data(), reply.size()) && keepAlive;
    }
    case ResponsePhase::Started:
      break;
  }
  // A failed Service call leaves its body incomplete; only closing tells the client so.
  if (result != REQ_PROCEED || r.failed) {
    flushUnsent(conn);
    return false;
  }
  if (r.framing == nshost::BodyFraming::Chunked) {
    bool ended = appendLastChunk(r);
    return flushUnsent(conn) && ended && r.keepAlive;
  }
  if (!flushUnsent(conn)) return false;
  if (r.framing == nshost::BodyFraming::Length) return r.keepAlive && r.bodySent == r.declaredLength;
  return r.keepAlive && r.framing == nshost::BodyFraming::None;
}

}  // namespace

nsapi_dispatch_t* __nsapi30_table = &dispatchTable;

extern "C" {

void nshost_configure(const char* docroot, int port, const char* hostname) {
  HostConfiguration& config = configuration();
  config.docroot = nshost::normalizeDocroot(docroot ? docroot : "");
  config.hostname = hostname && *hostname ? hostname : "localhost";
  config.globals.Vport = port;
  config.globals.Vsecurity_active = 0;
  config.globals.Vserver_hostname = const_cast<char*>(config.hostname.c_str());
}

Session* nshost_session_create(SOCKET client, const char* clientIp) {
  auto state = std::make_unique<SessionState>();
  state->connection.socket = client;
  state->buffer.sd = &state->connection;
  state->buffer.inbuf = static_cast<unsigned char*>(std::calloc(1, 1));
  auto* sn = new Session{};
  sn->client = pblockCreate(1);
  pblockNvinsert("ip", clientIp ? clientIp : "", sn->client);
  sn->csd = &state->connection;
  sn->inbuf = &state->buffer;
  sn->host_private = state.release();
  return sn;
}

void nshost_session_set_inbuf(Session* sn, const char* bytes, int count) {
  SessionState* state = stateOf(sn);
  if (!state || count < 0 || (count > 0 && !bytes)) return;
  // Never null, even when empty: a module may copy from it with a count of 0.
  auto* held = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(count) + 1));
  if (!held) return;
  if (count > 0) std::memcpy(held, bytes, static_cast<size_t>(count));
  std::free(state->buffer.inbuf);
  state->buffer.inbuf = held;
  state->buffer.cursize = state->buffer.maxsize = count;
}

void nshost_session_set_body_remaining(Session* sn, long long remaining) {
  if (SessionState* state = stateOf(sn)) state->connection.bodyRemaining = remaining < 0 ? -1 : remaining;
}

void nshost_session_set_body_deadline(Session* sn, long long milliseconds) {
  SessionState* state = stateOf(sn);
  if (!state) return;
  nsapi_connection& conn = state->connection;
  conn.hasBodyDeadline = milliseconds >= 0;
  if (conn.hasBodyDeadline) conn.bodyDeadline = Clock::now() + std::chrono::milliseconds(milliseconds);
}

void nshost_session_free(Session* sn) {
  if (!sn) return;
  SessionState* state = stateOf(sn);
  if (state) std::free(state->buffer.inbuf);
  delete state;
  pblockFree(sn->client);
  delete sn;
}

Request* nshost_request_create(void) {
  auto* rq = new Request{};
  rq->vars = pblockCreate(4);
  rq->reqpb = pblockCreate(5);
  rq->headers = pblockCreate(8);
  rq->srvhdrs = pblockCreate(8);
  rq->status = 200;
  rq->host_private = new RequestState;
  return rq;
}

void nshost_request_free(Request* rq) {
  if (!rq) return;
  pblockFree(rq->vars);
  pblockFree(rq->reqpb);
  pblockFree(rq->headers);
  pblockFree(rq->srvhdrs);
  delete stateOf(rq);
  delete rq;
}

int nshost_finish_response(Session* sn, Request* rq, int result) {
  SessionState* state = stateOf(sn);
  if (!state || !rq) return 0;
  nsapi_connection& conn = state->connection;
  bool keepAlive = completeResponse(conn, rq, result);
  if (conn.bodyRemaining < 0) return 0;  // the body's end is unknown: nothing after it can be trusted
  return keepAlive && drainBody(conn) ? 1 : 0;
}

long long nshost_bytes_read(Session* sn) {
  SessionState* state = stateOf(sn);
  return state ? state->connection.bytesRead : 0;
}

}  // extern "C"
