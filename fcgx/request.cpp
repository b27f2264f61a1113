// The request loop of the application library: accept a connection through the transport, read
// records until a request's parameters are complete, hand the application its streams, and
// finish with the end-request record.
//
//   FCGX_Accept_r ──a parked kept connection, else OS_Accept──> connection ──records──> engine
//        ^                                                                ──RequestReady──> app
//        └── FCGX_Finish_r: the last output and error records and the end-request in one write,
//              then a kept connection is parked for the next accept of any request object;
//              any other has the rest of its input read and dropped, and is closed
//
// A connection's state (record assembler, engine, read buffer) is made when it is accepted and
// freed when it is closed, so a request object holds nothing between two requests: a fresh
// FCGX_Request for every request costs no memory that stays. A connection that breaks or brings
// malformed records is dropped and the loop accepts the next one: no web server input ever ends
// the application.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/memory.h"
#include "fcgi/record.h"
#include "fcgi/record_assembler.h"
#include "fcgx/fcgiapp.h"
#include "fcgx/protocol.h"
#include "fcgx/reader.h"
#include "fcgx/stream.h"
#include "os_win32/app_side.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/transport_write.h"

namespace {

// Output goes out in records of the largest content a record takes, up to four full ones per
// write (a large answer costs a quarter of the writes; a flush or the end sends what is held); the
// error stream is small.
constexpr int kOutputBufferLength = 65536;
constexpr int kHeldOutputBytes = 4 * kOutputBufferLength + 16;
constexpr int kErrorBufferLength = 8192;

}  // namespace

// One accepted connection and the request it carries. Records that lie whole in a read are used
// where they lie in `raw`, which is read again only once the record backing the input window has
// been let go.
struct FCGX_RequestState {
  int connection = -1;
  int listenSocket = 0;
  fcgi::RecordAssembler assembler;
  fcgx::ConnectionEngine engine;
  unsigned char raw[8192];
  size_t rawAt = 0;
  size_t rawEnd = 0;
  bool recordHeld = false;       // the assembler's record still backs the input window
  bool connectionLost = false;   // broken, malformed, or ended by the engine
  // The active request.
  int role = 0;
  bool inputEnded = false;
  bool aborted = false;
  bool exitStatusSet = false;
  int exitStatus = 0;
  base::ByteBuffer filterEarly;  // data bytes of a filter to serve before further records
  bool filterDataEnded = false;
  base::ByteBuffer windowBytes;  // keeps filterEarly alive while the window points into it
  FCGX_RequestState* nextParked = nullptr;
};

namespace {

using Event = fcgx::ConnectionEngine::Event;
using Outcome = fcgx::ConnectionEngine::Outcome;

// The kept connections between two requests, waiting for the next accept. The lock is held for a
// few pointer moves only, so it spins instead of asking the system.
class ParkedConnections {
 public:
  void park(FCGX_RequestState* rs) {
    Hold hold(busy_);
    rs->nextParked = first_;
    first_ = rs;
  }
  // A connection accepted on `listenSocket`, or null.
  FCGX_RequestState* take(int listenSocket) {
    Hold hold(busy_);
    for (FCGX_RequestState** at = &first_; *at; at = &(*at)->nextParked) {
      FCGX_RequestState* rs = *at;
      if (rs->listenSocket != listenSocket) continue;
      *at = rs->nextParked;
      rs->nextParked = nullptr;
      return rs;
    }
    return nullptr;
  }
  FCGX_RequestState* takeAny() {
    Hold hold(busy_);
    FCGX_RequestState* rs = first_;
    if (rs) first_ = rs->nextParked;
    return rs;
  }

 private:
  class Hold {
   public:
    explicit Hold(std::atomic_flag& busy) : busy_(busy) {
      while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Hold() { busy_.clear(std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::atomic_flag& busy_;
  };
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  FCGX_RequestState* first_ = nullptr;
};

ParkedConnections parked;

// What the application serves at once: the value it set (FCGX_SetMaxConns), else the most request
// objects seen at once in the loop, each waiting in FCGX_Accept_r or holding a request.
class RequestCapacity {
 public:
  void enterAccept() { noteLoad(waiting_.fetch_add(1) + 1 + active_.load()); }
  void leaveAccept() { waiting_.fetch_sub(1); }
  void requestStarted() { noteLoad(active_.fetch_add(1) + 1 + waiting_.load()); }
  void requestEnded() { active_.fetch_sub(1); }
  void set(int requests) { set_.store(requests > 0 ? requests : 0); }
  uint32_t current() const {
    const int chosen = set_.load();
    return static_cast<uint32_t>(chosen > 0 ? chosen : peak_.load());
  }

 private:
  void noteLoad(int load) {
    for (int peak = peak_.load(); load > peak && !peak_.compare_exchange_weak(peak, load);) {
    }
  }
  std::atomic<int> waiting_{0};
  std::atomic<int> active_{0};
  std::atomic<int> peak_{1};
  std::atomic<int> set_{0};
};

RequestCapacity capacity;

// The state of a connection just accepted; the connection is closed when there is no memory for it.
FCGX_RequestState* openConnection(int fd, int listenSocket) {
  FCGX_RequestState* rs = base::tryMake<FCGX_RequestState>().release();
  if (!rs) {
    OS_IpcClose(fd);
    return nullptr;
  }
  rs->connection = fd;
  rs->listenSocket = listenSocket;
  return rs;
}

void closeConnection(FCGX_RequestState* rs) {
  OS_IpcClose(rs->connection);
  delete rs;
}

void closeParkedConnections() {
  while (FCGX_RequestState* rs = parked.takeAny()) closeConnection(rs);
}

// One read of the connection, once `raw` is used up. The rest of a record cut by the end of the
// last read, when it is larger than `raw`, is read straight into the assembler (a large input
// record then costs a read or two, not one per 8 KiB); anything else goes to `raw`. False when the
// connection is over.
bool readMore(FCGX_RequestState* rs) {
  const fcgi::RecordAssembler::Window rest = rs->assembler.window();
  if (rs->assembler.midRecord() && rest.size > sizeof rs->raw) {
    int n = OS_Read(rs->connection, reinterpret_cast<char*>(rest.data), static_cast<int>(rest.size));
    if (n <= 0) return false;
    rs->assembler.advance(static_cast<size_t>(n));
    return true;
  }
  int n = OS_Read(rs->connection, reinterpret_cast<char*>(rs->raw), static_cast<int>(sizeof rs->raw));
  if (n <= 0) return false;
  rs->rawAt = 0;
  rs->rawEnd = static_cast<size_t>(n);
  return true;
}

// Reads the connection until the next record is complete and lets the engine judge it; answers
// what the engine answers. False when the connection is over (closed, broken or malformed).
bool nextOutcome(FCGX_RequestState* rs, Outcome* outcome) {
  if (rs->connectionLost) return false;
  if (rs->recordHeld) {
    rs->assembler.next();
    rs->recordHeld = false;
  }
  while (!rs->assembler.ready()) {
    if (rs->rawAt == rs->rawEnd) {
      if (!readMore(rs)) {
        rs->connectionLost = true;
        return false;
      }
      continue;
    }
    rs->rawAt += rs->assembler.feed(rs->raw + rs->rawAt, rs->rawEnd - rs->rawAt);
  }
  rs->engine.setCapacity(capacity.current());
  *outcome = rs->engine.onRecord(rs->assembler.record());
  rs->recordHeld = true;
  if (outcome->replyLength > 0 && !os::writeAllToTransport(rs->connection, outcome->reply, outcome->replyLength)) {
    rs->connectionLost = true;
    return false;
  }
  if (outcome->event == Event::EndConnection) {
    rs->connectionLost = true;
    return false;
  }
  return true;
}

FCGX_RequestState* requestStateOf(FCGX_Stream* stream) {
  fcgx::StreamState* st = fcgx::stateOf(stream);
  return st ? static_cast<FCGX_RequestState*>(st->extra) : nullptr;
}

// The input's end as the reader reports it: an aborted request's input ends with an error, as
// does one whose connection was lost; only the end of the input stream is a clean end.
int inputEndError(const FCGX_RequestState* rs) {
  if (rs->aborted) return ECONNABORTED;
  return rs->connectionLost ? FCGX_PROTOCOL_ERROR : 0;
}

void fillInput(FCGX_Stream* stream) {
  FCGX_RequestState* rs = requestStateOf(stream);
  if (!rs) {
    fcgx::closeReader(stream, FCGX_CALL_SEQ_ERROR);
    return;
  }
  if (rs->inputEnded) {
    fcgx::closeReader(stream, inputEndError(rs));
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
    Outcome outcome;
    if (!nextOutcome(rs, &outcome)) {
      rs->inputEnded = true;
      fcgx::closeReader(stream, inputEndError(rs));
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
        fcgx::closeReader(stream, inputEndError(rs));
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
  if (r->isBeginProcessed) capacity.requestEnded();
  r->isBeginProcessed = 0;
  if (r->state) {
    r->state->windowBytes.reset();
    r->state->filterEarly.reset();
  }
}

// The request object lets go of its connection, which is closed.
void releaseConnection(FCGX_Request* r) {
  if (r->state) closeConnection(r->state);
  r->state = nullptr;
  r->ipcFd = -1;
}

// Reads what is left of the request's input, after the answer: a web server that writes the whole
// request before it reads the answer would otherwise be left writing into a connection nobody
// reads. A filter that never switched to its data stream has that one dropped too.
void discardUnreadInput(FCGX_RequestState* rs) {
  for (;;) {
    if (rs->inputEnded) {
      if (rs->role != FCGI_FILTER || rs->aborted || rs->engine.inputType() == FCGI_DATA) return;
      bool dataEnded = false;
      rs->engine.startFilterData(&rs->filterEarly, &dataEnded);
      rs->filterEarly.reset();
      if (dataEnded) return;
      rs->inputEnded = false;
    }
    Outcome outcome;
    if (!nextOutcome(rs, &outcome)) return;
    if (outcome.event == Event::Abort) rs->aborted = true;
    if (outcome.event == Event::InputEnd || outcome.event == Event::Abort) rs->inputEnded = true;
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
  const FCGX_RequestState* rs = r->state;
  const int appStatus = rs->exitStatusSet ? rs->exitStatus : r->appStatus;
  uint8_t end[fcgi::kEndRequestRecordLength];
  fcgi::encodeEndRequest(end, static_cast<uint16_t>(r->requestId), static_cast<uint32_t>(appStatus),
                         fcgi::kRequestComplete);
  return tail.append(end, sizeof end) && os::writeAllToTransport(r->ipcFd, tail.data(), tail.size());
}

// After the answer: a kept connection is parked for the next accept; any other first lets the
// web server finish sending, then is closed.
void releaseAfterAnswer(FCGX_Request* r, bool healthy) {
  FCGX_RequestState* rs = r->state;
  const bool keep = healthy && r->keepConnection && !os::applicationShutdownPending();
  if (healthy && !keep) discardUnreadInput(rs);
  rs->engine.finishRequest();
  if (!keep) {
    releaseConnection(r);
    return;
  }
  parked.park(rs);
  r->state = nullptr;
  r->ipcFd = -1;
}

// The next connection for the request object: a parked kept one of its listening endpoint, else
// a new one. None once shutdown is pending; the parked ones are closed then.
bool takeConnection(FCGX_Request* r) {
  if (os::applicationShutdownPending()) {
    closeParkedConnections();
    return false;
  }
  FCGX_RequestState* rs = parked.take(r->listen_sock);
  if (!rs) {
    int fd = OS_Accept(r->listen_sock, r->flags & FCGI_FAIL_ACCEPT_ON_INTR, std::getenv("FCGI_WEB_SERVER_ADDRS"));
    if (fd < 0) return false;
    rs = openConnection(fd, r->listen_sock);
    if (!rs) return false;
  }
  r->state = rs;
  r->ipcFd = rs->connection;
  return true;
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
  capacity.requestStarted();
  rs->role = r->role;
  // An authorizer is sent no input stream: its first read ends at once. Every other role reads to
  // the end of its input stream, whatever CONTENT_LENGTH says.
  rs->inputEnded = r->role == FCGI_AUTHORIZER;
  rs->aborted = false;
  rs->filterDataEnded = false;
  rs->exitStatusSet = false;
  rs->exitStatus = 0;
  // The engine keeps the texts until the request is finished.
  r->envp = engine.environment();
  r->in = fcgx::createReaderStream(fillInput, rs);
  r->out = FCGX_CreateWriter(r->ipcFd, r->requestId, kOutputBufferLength, FCGI_STDOUT);
  r->err = FCGX_CreateWriter(r->ipcFd, r->requestId, kErrorBufferLength, FCGI_STDERR);
  if (!r->in || !r->out || !r->err) return false;
  (void)fcgx::holdFullRecords(r->out, kHeldOutputBytes);
  fcgx::stateOf(r->out)->extra = rs;
  fcgx::stateOf(r->err)->extra = rs;
  return true;
}

// Reads connections until one brings a request; 0 with the request started, -1 when none comes.
int acceptNextRequest(FCGX_Request* r) {
  for (;;) {
    if (!r->state && !takeConnection(r)) return -1;
    Outcome outcome;
    if (!nextOutcome(r->state, &outcome)) {
      releaseConnection(r);
      continue;
    }
    if (outcome.event != Event::RequestReady) continue;
    if (startRequest(r)) return 0;
    freeRequestStreams(r);
    releaseConnection(r);
    return -1;
  }
}

int initialiseLibrary() {
  static const int result = OS_LibInit(nullptr) == 0 ? 0 : -1;
  return result;
}

// Whether the process serves FastCGI: it inherited a listening endpoint, or opened one itself. A
// failed FCGX_OpenSocket changes nothing.
bool startedOnEndpoint() {
  static const bool inherited = initialiseLibrary() == 0 && OS_IsFcgi(0) != 0;
  return inherited;
}
std::atomic<bool> openedEndpoint{false};

FCGX_Request globalRequest;
std::once_flag globalRequestOnce;

}  // namespace

extern "C" {

int FCGX_Init(void) { return initialiseLibrary(); }

int FCGX_IsCGI(void) {
  if (initialiseLibrary() != 0) return 1;
  return startedOnEndpoint() || openedEndpoint.load() ? 0 : 1;
}

int FCGX_OpenSocket(const char* path, int backlog) {
  if (initialiseLibrary() != 0 || !path) return -1;
  startedOnEndpoint();  // known before the new endpoint is made
  int fd = OS_CreateLocalIpcFd(path, backlog, 1);
  if (fd < 0) return -1;
  openedEndpoint.store(true);
  return fd;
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
  if (r->detached) {
    // The detached request lives on in the copy that will answer it; this object starts afresh.
    FCGX_InitRequest(r, r->listen_sock, r->flags);
  } else {
    FCGX_Finish_r(r);
  }
  capacity.enterAccept();
  const int result = acceptNextRequest(r);
  capacity.leaveAccept();
  return result;
}

void FCGX_SetMaxConns(int connections) { capacity.set(connections); }

void FCGX_Finish_r(FCGX_Request* r) {
  if (!r || r->detached) return;
  if (!r->state || !r->out) {
    // Nothing accepted, or a request whose streams were freed unanswered: its connection goes.
    freeRequestStreams(r);
    releaseConnection(r);
    return;
  }
  const bool healthy = !r->state->connectionLost && finishOutput(r);
  freeRequestStreams(r);
  releaseAfterAnswer(r, healthy);
}

void FCGX_Free(FCGX_Request* r, int close) {
  if (!r || r->detached) return;
  freeRequestStreams(r);
  if (close) releaseConnection(r);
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
  if (!rs || !stream->isReader || rs->role != FCGI_FILTER || !rs->inputEnded || rs->aborted ||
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
  if (!rs) return;
  rs->exitStatus = status;
  rs->exitStatusSet = true;
}

void FCGX_ShutdownPending(void) { OS_ShutdownPending(); }

// A detached request is left alone by FCGX_Accept_r, FCGX_Finish_r and FCGX_Free on this object:
// a copy of it is answered elsewhere (FCGX_Attach on the copy, then FCGX_Finish_r), while this
// object accepts the next request.
int FCGX_Detach(FCGX_Request* r) {
  if (!r || !r->state || r->ipcFd < 0) return -1;
  r->detached = 1;
  return 0;
}

int FCGX_Attach(FCGX_Request* r) {
  if (!r || !r->detached) return -1;
  r->detached = 0;
  return 0;
}

}  // extern "C"
