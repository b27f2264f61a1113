// The request loop of the application library: accept a connection through the transport, read
// records until a request's parameters are complete, hand the application its streams, and
// finish with the end-request record.
//
//   FCGX_Accept_r ──OS_Accept──> connection ──records──> ConnectionEngine ──RequestReady──> app
//        ^                                                                                 │
//        └── FCGX_Finish_r: close out/err, end-request(appStatus); keep or OS_IpcClose ────┘
//
// A connection that breaks or brings malformed records is dropped and the loop accepts the next
// one: no web server input ever ends the application.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/memory.h"
#include "fcgi/record.h"
#include "fcgi/record_assembler.h"
#include "fcgx/fcgiapp.h"
#include "fcgx/protocol.h"
#include "fcgx/reader.h"
#include "fcgx/stream.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/transport_write.h"

namespace {

constexpr int kWriterBufferLength = 8192;  // records of at most 8184 content bytes

}  // namespace

// Everything the library keeps for one request object across the requests of its connection.
// Records that lie whole in a read are used where they lie in `raw`, which is read again only
// once the record backing the input window has been let go.
struct FCGX_RequestState {
  FCGX_Request* owner = nullptr;
  fcgi::RecordAssembler assembler;
  fcgx::ConnectionEngine engine;
  unsigned char raw[8192];
  size_t rawAt = 0;
  size_t rawEnd = 0;
  bool recordHeld = false;       // the assembler's record still backs the input window
  bool connectionLost = false;   // broken, malformed, or ended by the engine
  bool inputEnded = false;
  bool aborted = false;
  base::ByteBuffer filterEarly;  // data bytes of a filter to serve before further records
  bool filterDataEnded = false;
  base::ByteBuffer windowBytes;  // keeps filterEarly alive while the window points into it
};

namespace {

void resetConnection(FCGX_RequestState* rs) {
  rs->assembler.reset();
  rs->engine.reset();
  rs->rawAt = rs->rawEnd = 0;
  rs->recordHeld = false;
  rs->connectionLost = false;
}

// Reads the connection until the next record is complete and lets the engine judge it; answers
// what the engine answers. False when the connection is over (closed, broken or malformed).
bool nextOutcome(FCGX_RequestState* rs, int connection, fcgx::ConnectionEngine::Outcome* outcome) {
  if (rs->connectionLost) return false;
  if (rs->recordHeld) {
    rs->assembler.next();
    rs->recordHeld = false;
  }
  while (!rs->assembler.ready()) {
    if (rs->rawAt == rs->rawEnd) {
      int n = OS_Read(connection, reinterpret_cast<char*>(rs->raw), static_cast<int>(sizeof rs->raw));
      if (n <= 0) {
        rs->connectionLost = true;
        return false;
      }
      rs->rawAt = 0;
      rs->rawEnd = static_cast<size_t>(n);
    }
    rs->rawAt += rs->assembler.feed(rs->raw + rs->rawAt, rs->rawEnd - rs->rawAt);
  }
  *outcome = rs->engine.onRecord(rs->assembler.record());
  rs->recordHeld = true;
  if (outcome->replyLength > 0 && !os::writeAllToTransport(connection, outcome->reply, outcome->replyLength)) {
    rs->connectionLost = true;
    return false;
  }
  if (outcome->event == fcgx::ConnectionEngine::Event::EndConnection) {
    rs->connectionLost = true;
    return false;
  }
  return true;
}

FCGX_RequestState* requestStateOf(FCGX_Stream* stream) {
  fcgx::StreamState* st = fcgx::stateOf(stream);
  return st ? static_cast<FCGX_RequestState*>(st->extra) : nullptr;
}

void fillInput(FCGX_Stream* stream) {
  using Event = fcgx::ConnectionEngine::Event;
  FCGX_RequestState* rs = requestStateOf(stream);
  if (!rs || rs->inputEnded) {
    fcgx::closeReader(stream, 0);
    return;
  }
  if (!rs->filterEarly.empty()) {
    rs->windowBytes = std::move(rs->filterEarly);
    fcgx::setReaderWindow(stream, rs->windowBytes.data(), rs->windowBytes.size());
    return;
  }
  if (rs->filterDataEnded) {
    rs->inputEnded = true;
    fcgx::closeReader(stream, 0);
    return;
  }
  for (;;) {
    fcgx::ConnectionEngine::Outcome outcome;
    if (!nextOutcome(rs, rs->owner->ipcFd, &outcome)) {
      rs->inputEnded = true;
      fcgx::closeReader(stream, FCGX_PROTOCOL_ERROR);
      return;
    }
    switch (outcome.event) {
      case Event::Input:
        fcgx::setReaderWindow(stream, const_cast<unsigned char*>(outcome.data), outcome.size);
        return;
      case Event::Abort:
        rs->aborted = true;
        [[fallthrough]];
      case Event::InputEnd:
        rs->inputEnded = true;
        fcgx::closeReader(stream, 0);
        return;
      default:
        break;
    }
  }
}

void freeRequestStreams(FCGX_Request* r) {
  FCGX_FreeStream(&r->in);
  FCGX_FreeStream(&r->out);
  FCGX_FreeStream(&r->err);
  r->envp = nullptr;
  if (r->state) {
    r->state->windowBytes.reset();
    r->state->filterEarly.reset();
  }
}

void releaseConnection(FCGX_Request* r) {
  if (r->ipcFd >= 0) OS_IpcClose(r->ipcFd);
  r->ipcFd = -1;
}

// Reads what is left of the request's input. A web server that writes the whole body before it
// reads the answer would otherwise be left writing into a connection nobody reads.
void discardUnreadInput(FCGX_RequestState* rs) {
  using Event = fcgx::ConnectionEngine::Event;
  while (!rs->inputEnded) {
    fcgx::ConnectionEngine::Outcome outcome;
    if (!nextOutcome(rs, rs->owner->ipcFd, &outcome)) return;
    if (outcome.event == Event::InputEnd || outcome.event == Event::Abort) rs->inputEnded = true;
    if (outcome.event == Event::Abort) rs->aborted = true;
  }
}

// Closes a writer; one that never carried a byte sends no end record of its own, so that an
// unused error stream costs the web server nothing.
bool closeWriter(FCGX_Stream* stream, bool skipWhenUnused) {
  if (!stream) return true;
  fcgx::StreamState* st = fcgx::stateOf(stream);
  if (skipWhenUnused && st && fcgx::writerUnused(stream)) st->skipEmptyEnd = true;
  return FCGX_FClose(stream) == 0;
}

// The last output and error records and the end-request record, in one write.
bool finishOutput(FCGX_Request* r) {
  base::ByteBuffer tail;
  fcgx::collectRecordsInto(r->out, &tail);
  fcgx::collectRecordsInto(r->err, &tail);
  bool closed = closeWriter(r->out, false);
  closed = closeWriter(r->err, true) && closed;
  if (!closed) return false;
  uint8_t end[fcgi::kEndRequestRecordLength];
  fcgi::encodeEndRequest(end, static_cast<uint16_t>(r->requestId), static_cast<uint32_t>(r->appStatus),
                         fcgi::kRequestComplete);
  return tail.append(end, sizeof end) && os::writeAllToTransport(r->ipcFd, tail.data(), tail.size());
}

// True when the request's CONTENT_LENGTH is a positive number.
bool announcesBody(FCGX_Request* r) {
  const char* length = FCGX_GetParam("CONTENT_LENGTH", r->envp);
  return length && std::strtoul(length, nullptr, 10) > 0;
}

// Hands the application the request whose parameters just became complete.
bool startRequest(FCGX_Request* r) {
  FCGX_RequestState* rs = r->state;
  fcgx::ConnectionEngine& engine = rs->engine;
  r->requestId = engine.requestId();
  r->role = engine.role();
  r->keepConnection = engine.keepConnection() ? 1 : 0;
  r->appStatus = 0;
  r->isBeginProcessed = 1;
  rs->inputEnded = false;
  rs->aborted = false;
  rs->filterDataEnded = false;
  // The engine keeps the texts until the request is finished.
  r->envp = rs->engine.environment();
  r->in = fcgx::createReaderStream(fillInput, rs);
  r->out = FCGX_CreateWriter(r->ipcFd, r->requestId, kWriterBufferLength, FCGI_STDOUT);
  r->err = FCGX_CreateWriter(r->ipcFd, r->requestId, kWriterBufferLength, FCGI_STDERR);
  if (!r->in || !r->out || !r->err) return false;
  fcgx::stateOf(r->out)->extra = rs;
  fcgx::stateOf(r->err)->extra = rs;
  // An authorizer is sent no input stream, and a responder whose request announces no body may be
  // sent none either (the module sends input records only for a body): its input is empty at once
  // instead of waiting for records that never come.
  if (r->role == FCGI_AUTHORIZER || (r->role == FCGI_RESPONDER && !announcesBody(r))) {
    rs->inputEnded = true;
    fcgx::closeReader(r->in, 0);
  }
  return true;
}

int initialiseLibrary() {
  static const int result = OS_LibInit(nullptr) == 0 ? 0 : -1;
  return result;
}

FCGX_Request globalRequest;
std::once_flag globalRequestOnce;

}  // namespace

extern "C" {

int FCGX_Init(void) { return initialiseLibrary(); }

int FCGX_IsCGI(void) {
  if (initialiseLibrary() != 0) return 1;
  return OS_IsFcgi(0) ? 0 : 1;
}

int FCGX_OpenSocket(const char* path, int backlog) {
  if (initialiseLibrary() != 0 || !path) return -1;
  int fd = OS_CreateLocalIpcFd(path, backlog, 1);
  return fd < 0 ? -1 : fd;
}

int FCGX_InitRequest(FCGX_Request* request, int sock, int flags) {
  std::memset(request, 0, sizeof *request);
  request->listen_sock = sock;
  request->flags = flags;
  request->ipcFd = -1;
  return 0;
}

int FCGX_Accept_r(FCGX_Request* r) {
  if (initialiseLibrary() != 0) return -1;
  if (r->detached) return FCGX_CALL_SEQ_ERROR;
  FCGX_Finish_r(r);
  if (!r->state) {
    r->state = base::tryMake<FCGX_RequestState>().release();
    if (!r->state) return -1;
  }
  r->state->owner = r;
  for (;;) {
    if (r->ipcFd < 0) {
      int fd = OS_Accept(r->listen_sock, r->flags & FCGI_FAIL_ACCEPT_ON_INTR, std::getenv("FCGI_WEB_SERVER_ADDRS"));
      if (fd < 0) return -1;
      r->ipcFd = fd;
      resetConnection(r->state);
    }
    fcgx::ConnectionEngine::Outcome outcome;
    if (!nextOutcome(r->state, r->ipcFd, &outcome)) {
      releaseConnection(r);
      continue;
    }
    if (outcome.event != fcgx::ConnectionEngine::Event::RequestReady) continue;
    if (startRequest(r)) return 0;
    freeRequestStreams(r);
    releaseConnection(r);
    return -1;
  }
}

void FCGX_Finish_r(FCGX_Request* r) {
  if (!r || r->detached) return;
  FCGX_RequestState* rs = r->state;
  if (!rs || r->ipcFd < 0 || !r->out) {
    freeRequestStreams(r);
    return;
  }
  discardUnreadInput(rs);
  bool healthy = !rs->connectionLost && finishOutput(r);
  freeRequestStreams(r);
  rs->engine.finishRequest();
  r->isBeginProcessed = 0;
  if (!healthy || !r->keepConnection) releaseConnection(r);
}

void FCGX_Free(FCGX_Request* r, int close) {
  if (!r || r->detached) return;
  freeRequestStreams(r);
  if (close) {
    releaseConnection(r);
    delete r->state;
    r->state = nullptr;
  }
}

int FCGX_Accept(FCGX_Stream** in, FCGX_Stream** out, FCGX_Stream** err, FCGX_ParamArray* envp) {
  std::call_once(globalRequestOnce, [] { FCGX_InitRequest(&globalRequest, 0, 0); });
  int result = FCGX_Accept_r(&globalRequest);
  if (result >= 0) {
    *in = globalRequest.in;
    *out = globalRequest.out;
    *err = globalRequest.err;
    *envp = globalRequest.envp;
  }
  return result;
}

void FCGX_Finish(void) {
  std::call_once(globalRequestOnce, [] { FCGX_InitRequest(&globalRequest, 0, 0); });
  FCGX_Finish_r(&globalRequest);
}

int FCGX_StartFilterData(FCGX_Stream* stream) {
  FCGX_RequestState* rs = requestStateOf(stream);
  if (!rs || !stream->isReader || rs->owner->role != FCGI_FILTER || !rs->inputEnded || rs->aborted ||
      rs->connectionLost || rs->engine.inputType() == FCGI_DATA) {
    stream->FCGI_errno = FCGX_CALL_SEQ_ERROR;
    return -1;
  }
  bool dataEnded = false;
  rs->engine.startFilterData(&rs->filterEarly, &dataEnded);
  rs->filterDataEnded = dataEnded;
  rs->inputEnded = false;
  stream->isClosed = 0;
  fcgx::setReaderWindow(stream, nullptr, 0);
  return 0;
}

void FCGX_SetExitStatus(int status, FCGX_Stream* stream) {
  FCGX_RequestState* rs = requestStateOf(stream);
  if (rs && rs->owner) rs->owner->appStatus = status;
}

void FCGX_ShutdownPending(void) { OS_ShutdownPending(); }

int FCGX_Detach(FCGX_Request* r) {
  if (!r || r->ipcFd < 0) return -1;
  r->detached = 1;
  return 0;
}

int FCGX_Attach(FCGX_Request* r) {
  if (!r || !r->detached) return -1;
  r->detached = 0;
  return 0;
}

}  // extern "C"
