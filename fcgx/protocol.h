// The application side of the FastCGI protocol over one connection, free of any transport.
//
//   bytes ──RecordAssembler──> RecordView ──ConnectionEngine──> Outcome { reply bytes, event }
//
//   engine phases:   Idle ──begin-request──> Params ──empty PARAMS──> Active ──finishRequest──> Idle
//                      ^                       │ abort: end-request      │ STDIN (or DATA after
//                      └───────────────────────┘                         │ startFilterData) to the app
//
// One request at a time: a begin-request on a busy connection is answered FCGI_CANT_MPX_CONN.
// Anything that cannot be a well-formed exchange (wrong version, bad body lengths, name-value
// pairs that overrun their bytes) makes the outcome EndConnection: the connection is dropped,
// never the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fcgx {

struct RecordView {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t requestId = 0;
  const uint8_t* content = nullptr;
  uint16_t contentLength = 0;
};

// Collects one record at a time from bytes that arrive cut anywhere.
class RecordAssembler {
 public:
  static constexpr size_t kCapacity = 8 + 65535 + 255;

  // Takes bytes until one record is complete (ready()); returns how many it took.
  size_t feed(const uint8_t* bytes, size_t count);
  bool ready() const { return state_ == State::Ready; }
  // The complete record; its content stays valid until next().
  RecordView record() const;
  // Drops the complete record and waits for the next one.
  void next();
  // Some bytes of a record have arrived but not all of it.
  bool midRecord() const { return state_ == State::Body || (state_ == State::Header && have_ > 0); }

 private:
  enum class State { Header, Body, Ready };
  State state_ = State::Header;
  size_t have_ = 0;   // bytes of the current record held
  size_t need_ = 8;   // bytes the current state wants in all
  uint8_t bytes_[kCapacity];
};

// A name-value pair as the application sees it: "name=value".
// Parses the pairs in [bytes, bytes + count); false when a length or a pair overruns the bytes.
bool parseNameValuePairs(const uint8_t* bytes, size_t count, std::vector<std::string>* pairs,
                         std::vector<std::string>* namesOnly = nullptr);

// Appends one name-value pair in the wire encoding.
void appendNameValuePair(std::string* out, const std::string& name, const std::string& value);

// Encodes a whole record with the given content, padded to a multiple of 8.
std::string encodeRecord(uint8_t type, uint16_t requestId, const std::string& content);

class ConnectionEngine {
 public:
  enum class Phase { Idle, Params, Active };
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
    std::string reply;
    const uint8_t* data = nullptr;
    size_t size = 0;
  };

  // Upper bound of a request's parameter bytes; more is treated as a hostile peer.
  static constexpr size_t kMaxParamsBytes = 1 << 20;

  Outcome onRecord(const RecordView& record);

  Phase phase() const { return phase_; }
  uint16_t requestId() const { return requestId_; }
  int role() const { return role_; }
  bool keepConnection() const { return keepConnection_; }
  const std::vector<std::string>& params() const { return params_; }

  // The application is done with the active request; the connection waits for the next one.
  void finishRequest();
  // A filter switches its input from FCGI_STDIN to FCGI_DATA; returns the data bytes that
  // arrived before the switch, and whether the data stream had already ended.
  std::string startFilterData(bool* dataEnded);
  uint8_t inputType() const { return inputType_; }

 private:
  Outcome onManagementRecord(const RecordView& record);
  Outcome onBeginRequest(const RecordView& record);
  Outcome onAbortRequest(const RecordView& record);
  Outcome onParams(const RecordView& record);
  Outcome onInput(const RecordView& record);

  Phase phase_ = Phase::Idle;
  uint16_t requestId_ = 0;
  int role_ = 0;
  bool keepConnection_ = false;
  std::string paramsBytes_;
  std::vector<std::string> params_;
  uint8_t inputType_ = 5;       // FCGI_STDIN until a filter switches to FCGI_DATA
  std::string earlyData_;       // FCGI_DATA bytes of a filter that arrived before the switch
  bool dataEnded_ = false;
};

}  // namespace fcgx
