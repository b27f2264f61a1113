// Reading the application's answer: records in, status, header lines and body out.
//
//   bytes ──> ResponseReader ──(record header 8 | content + padding)──> per record type:
//               END_REQUEST ──> HeaderStage.finish, ErrorOutput.finish ──> Complete
//               STDOUT ──> HeaderStage.output ──> sink.headers once, then sink.body
//               STDERR ──> ErrorOutput.take ──> sink.errorLine      (StderrHandling::Log)
//                      ──> HeaderStage.output, as STDOUT              (StderrHandling::AsOutput)
//               GET_VALUES_RESULT, UNKNOWN_TYPE of request id 0 ──> sink.managementRecord
//               anything else ──> Failed, and failure() says why
//
// Every record belongs to this request: a stream record (STDOUT, STDERR, END_REQUEST) carries the
// request's own id, a management record id 0, and every record version 1. Anything else is a
// record of another request (a late one of an earlier request on the same connection, say) or no
// FastCGI at all, and fails the reader before any of its content reaches the sink; so do bytes
// that follow the end-request record in the same feed.
//
// The header block ends at the first "\r\n\r\n" or "\n\n", whichever comes first. Its status is
// the first line when that is a status line "HTTP/x.y NNN reason", else the value of a Status
// header line, else "302 Moved" when a Location header line is there, else "200 OK"; header names
// count only whole, at the start of a line, in any letter case.
//
// The records come out of the wire's record assembler, so a record may arrive cut at any byte,
// across any number of reads. The caller either reads into the window the next bytes belong in
// and reports the count, or feeds what it has read; body bytes reach the sink straight from the
// record buffer or from the caller's bytes. A record of a foreign type or version fails the reader
// as soon as its header is complete, one of a foreign request id once it is whole, and nothing is
// taken past the end-request record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/error_output.h"
#include "fcgi/record_assembler.h"

namespace exchange {

// Where the answer goes. Results of the host are not acted on.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called at most once, before any body: the status text and the writable header lines.
  virtual void headers(const char* statusText, char* headerLines) = 0;
  virtual void body(const char* bytes, size_t count) = 0;
  // One line of the application's error output (its line end taken off), for the server's log.
  virtual void errorLine(const char* text, size_t length) = 0;
  // A management record (request id 0) answering one the web server sent: FCGI_GET_VALUES_RESULT
  // or FCGI_UNKNOWN_TYPE.
  virtual void managementRecord(uint8_t /*type*/, const uint8_t* /*content*/, size_t /*length*/) {}
};

// What becomes of the application's error stream.
enum class StderrHandling {
  Log,       // lines for the server's log, never part of the response
  AsOutput,  // part of the response, exactly as the output stream
};

constexpr size_t kHeaderTextRoom = 2048;   // a collected header block holds fewer than 2047 characters
constexpr size_t kHeaderBlockLimit = 2047;
constexpr size_t kStatusTextRoom = 260;    // at most 259 characters and the terminator

// From a complete header block (terminated text), the status text (copied into status, at most
// 259 characters of its line) and the start of the header lines within the block: after the
// status line when the block has one, else the whole block.
char* deriveStatusText(char* block, char* status);

// The CGI header block at the start of the output: collected until its end is found, then
// handed over; output with no usable block goes through unchanged.
class HeaderStage {
 public:
  explicit HeaderStage(ResponseSink& sink) : sink_(sink) {}
  // The content of one output record.
  void output(const char* content, size_t length);
  // The end of the response: output still held is handed on unchanged.
  void finish();
  bool done() const { return done_; }

 private:
  // Finds the first block end in the collected text followed by content; positions count from
  // the start of the collected text. Returns false when there is none yet.
  bool findSeparator(const char* content, size_t length, size_t* start, size_t* end) const;
  size_t firstColon(const char* content, size_t length) const;
  void append(const char* content, size_t length);
  void handOver(const char* content, size_t length, size_t blockEnd);
  void giveUp(const char* content, size_t length);

  ResponseSink& sink_;
  char text_[kHeaderTextRoom] = {};
  size_t length_ = 0;
  size_t colon_ = SIZE_MAX;   // first ':' in text_, if any
  bool done_ = false;
  char status_[kStatusTextRoom] = {};
};

class ResponseReader {
 public:
  enum class Status { NeedMore, Complete, Failed };
  // Why the reader failed. The record level: ForeignType (a record type no answer has),
  // ForeignRequestId (a record of another request id), ForeignVersion (a version other than 1),
  // AfterEnd (bytes after the end-request record). The header level: the header stage's.
  enum class Failure {
    None,
    ForeignType,
    ForeignRequestId,
    ForeignVersion,
    AfterEnd,
    HeaderTooLarge,
    NoHeaderBlock,
    BadHeaderLine,
    BadStatus,
    EmptyAnswer
  };
  using Window = fcgi::RecordAssembler::Window;

  // `requestId`: the id the request was sent with; its stream records must carry it.
  ResponseReader(ResponseSink& sink, uint16_t requestId, StderrHandling stderrHandling = StderrHandling::Log)
      : sink_(sink), stage_(sink), errors_(sink), stderrHandling_(stderrHandling), requestId_(requestId) {}
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  Status status() const { return status_; }
  Failure failure() const { return failure_; }
  // The header of the record that failed the reader (ForeignType, ForeignRequestId, ForeignVersion).
  const fcgi::RecordView& failedRecord() const { return failedRecord_; }
  // Where the next bytes of the connection belong; empty once the reader has ended. A window
  // holds a record of any legal size whole, content and padding, together with the header of the
  // record after it, so a stream of records costs one read each.
  Window window();
  // count bytes (at most the window's size) have been put at window().data.
  Status advance(size_t count);
  // Takes the records in bytes (those that lie whole in them without a copy); bytes after the end
  // of the response are not taken, and fail the reader (AfterEnd). Returns the count taken.
  size_t feed(const uint8_t* bytes, size_t count);
  // The connection ended without the end-request record: the error output held is logged.
  void endOfInput() { errors_.finish(); }

 private:
  // Output records and the answers to management records are whole records; the end-request
  // record ends the stream; any other type is taken alone, as it fails the reader.
  static fcgi::Framing responseFraming(const uint8_t* header);
  // Hands on every record the assembler has ready.
  void takeRecords();
  // Whether the record belongs to this request; fails the reader when it does not.
  bool belongs(const fcgi::RecordView& record);
  void fail(Failure failure, const fcgi::RecordView& record);

  Status status_ = Status::NeedMore;
  Failure failure_ = Failure::None;
  fcgi::RecordView failedRecord_;
  ResponseSink& sink_;
  HeaderStage stage_;
  ErrorOutput errors_;
  StderrHandling stderrHandling_;
  uint16_t requestId_;
  fcgi::RecordAssembler assembler_{responseFraming};
};

}  // namespace exchange
