// The application side of the FastCGI protocol over one connection, free of any transport.
//
//   bytes ──fcgi::RecordAssembler──> RecordView ──ConnectionEngine──> Outcome { reply bytes, event }
//
//   engine phases:   Idle ──begin-request──> Params ──empty PARAMS──> Active ──finishRequest──> Idle
//                      ^                       │ │ abort: end-request    │ STDIN (or DATA after
//                      └───────────────────────┘ │                       │ startFilterData) to the app
//                      ^                         └ over kMaxParamsBytes: answered ──> Rejected
//                      └── every input stream of the rejected request has ended ──────┘
//
// One request at a time: a begin-request on a busy connection is answered FCGI_CANT_MPX_CONN. What
// the application serves at once over all its connections (setCapacity) answers FCGI_GET_VALUES.
// A request whose parameters exceed kMaxParamsBytes never reaches the application: the library
// answers it with a 500 head and a line saying why, and the end-request record with application
// status 1, as soon as the bound is crossed; the rest of the request is read and dropped, so that
// a web server that writes the whole request before it reads gets the answer. Anything that
// cannot be a well-formed exchange (wrong version, bad body lengths, name-value pairs that overrun
// their bytes), and a record whose keeping runs out of memory, makes the outcome EndConnection:
// the connection is dropped, never the application.
//
// The parameters the application sees begin with FCGI_ROLE (RESPONDER, AUTHORIZER or FILTER),
// followed by the web server's, in the order they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/memory.h"
#include "fcgi/record.h"
#include "fcgi/record_assembler.h"

namespace fcgx {

class ConnectionEngine {
 public:
  enum class Phase { Idle, Params, Active, Rejected };
  enum class Event {
    None,           // nothing for the application; write the reply, if any, and read on
    RequestReady,   // a request's parameters are complete
    Input,          // bytes of the request's input stream: data/size
    InputEnd,       // the input stream has ended
    Abort,          // the web server aborted the active request; its input is over
    EndConnection,  // write the reply, if any, then drop the connection
  };
  struct Outcome {
    Event event = Event::None;
    const uint8_t* reply = nullptr;   // whole records to write first; valid until the next record
    size_t replyLength = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
  };

  // Upper bound of a request's parameter bytes, which the engine holds until their stream ends.
  static constexpr size_t kMaxParamsBytes = 1 << 20;
  // The answer to a request whose parameters exceed the bound: the whole output stream.
  static constexpr const char kParamsTooLargeAnswer[] =
      "Status: 500 Internal Server Error\r\nContent-type: text/plain\r\n\r\n"
      "The request's parameters exceed 1048576 bytes.\n";
  static constexpr uint32_t kRejectedAppStatus = 1;

  ConnectionEngine() noexcept = default;
  ConnectionEngine(const ConnectionEngine&) = delete;
  ConnectionEngine& operator=(const ConnectionEngine&) = delete;

  Outcome onRecord(const fcgi::RecordView& record);

  Phase phase() const { return phase_; }
  uint16_t requestId() const { return requestId_; }
  int role() const { return role_; }
  bool keepConnection() const { return keepConnection_; }

  // The active request's parameters as "name=value" texts, in the order they came; a text may
  // hold zero bytes of its name or value. Valid until finishRequest().
  size_t paramCount() const { return paramCount_; }
  std::string_view param(size_t index) const;
  // The same texts as a null-terminated list, the application's environment.
  char** environment() { return reinterpret_cast<char**>(paramList_.data()); }

  // What the application takes at once, answered to FCGI_MAX_CONNS and FCGI_MAX_REQS (at least 1).
  void setCapacity(uint32_t requests) { capacity_ = requests < 1 ? 1 : requests; }

  // The application is done with the active request; the connection waits for the next one.
  void finishRequest();
  // A new connection: everything is forgotten, the memory given back.
  void reset();
  // A filter switches its input from FCGI_STDIN to FCGI_DATA; `early` receives the data bytes that
  // arrived before the switch, and `dataEnded` whether the data stream had already ended.
  void startFilterData(base::ByteBuffer* early, bool* dataEnded);
  uint8_t inputType() const { return inputType_; }

 private:
  Outcome onManagementRecord(const fcgi::RecordView& record);
  Outcome onBeginRequest(const fcgi::RecordView& record);
  Outcome onAbortRequest(const fcgi::RecordView& record);
  Outcome onParams(const fcgi::RecordView& record);
  Outcome onInput(const fcgi::RecordView& record);
  Outcome reject();
  Outcome onRejectedRecord(const fcgi::RecordView& record);

  // The outcome whose reply is these bytes (kept in reply_), or EndConnection without the memory.
  Outcome replyWith(const uint8_t* bytes, size_t count, Event event = Event::None);
  Outcome unknownType(uint8_t type);
  Outcome endRequest(uint16_t requestId, uint8_t protocolStatus, Event event);
  bool buildParams();
  bool appendRoleParam();

  uint32_t capacity_ = 1;
  Phase phase_ = Phase::Idle;
  uint16_t requestId_ = 0;
  int role_ = 0;
  bool keepConnection_ = false;
  base::ByteBuffer reply_;
  base::ByteBuffer paramsBytes_;  // the parameter stream's content, until it ends
  base::ByteBuffer paramTexts_;   // "name=value\0" for each parameter
  base::ByteBuffer paramList_;    // char* into paramTexts_ for each parameter, then null
  size_t paramCount_ = 0;
  uint8_t inputType_ = fcgi::kStdin;   // until a filter switches to FCGI_DATA
  base::ByteBuffer earlyData_;    // FCGI_DATA bytes of a filter that arrived before the switch
  bool dataEnded_ = false;
  // A rejected request's streams that have ended; it is over once all that it has are.
  bool paramsEnded_ = false;
  bool stdinEnded_ = false;
};

}  // namespace fcgx
