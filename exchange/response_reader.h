// Reading the application's answer: records in, status, header lines and body out.
//
//   bytes ──> ResponseReader ──(record header 8 | content + padding)──> per record type:
//               END_REQUEST ──> HeaderStage.finish, ErrorOutput.finish ──> Complete (Failed when
//                               the output held no whole header block)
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
// The output must begin with a CGI header block: lines "Name: value" (the first may be a status
// line "HTTP/x.y NNN reason"), at most kHeaderBlockLimit bytes, ended by the first "\r\n\r\n" or
// "\n\n". Its status is the status line's code, else the value of a Status header line, else
// "302 Moved" when a Location header line is there, else "200 OK"; header names count only whole,
// at the start of a line, in any letter case. Output that is not such a block (none at all, a
// line of another form, a status that is not three digits from 100 to 999, a block too long or
// never ended) fails the reader with its cause, and nothing of it reaches the client: the client
// never receives bytes that were not preceded by a well-formed head.
//
// The records come out of the wire's record assembler, so a record may arrive cut at any byte,
// across any number of reads. The caller either reads into the window the next bytes belong in
// and reports the count, or feeds what it has read; body bytes reach the sink straight from the
// record buffer or from the caller's bytes. A record of a foreign type or version fails the reader
// as soon as its header is complete, one of a foreign request id once it is whole, and nothing is
// taken past the end-request record. Where the reads cut the stream changes nothing: a header block
// is judged line by line in the order of its bytes, and each verdict falls at the byte that decides it.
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

// The longest header block, its ending blank line included: the content of the largest record.
constexpr size_t kHeaderBlockLimit = 64 * 1024;
constexpr size_t kHeaderTextRoom = kHeaderBlockLimit + 1;  // with the terminator
constexpr size_t kStatusTextRoom = 260;    // at most 259 characters and the terminator

// From a complete header block (terminated text), the status text (copied into status, at most
// 259 characters of its line) and the start of the header lines within the block: after the
// status line when the block has one, else the whole block.
char* deriveStatusText(char* block, char* status);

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
  // Why the reader failed; None while it has not.
  Failure failure() const;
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
  // The CGI header block at the start of the output: collected and judged line by line until its
  // end, then handed over; output that cannot be such a block ends with its cause.
  class HeaderStage {
   public:
    explicit HeaderStage(ResponseSink& sink) : sink_(sink) {}
    // The content of one output record.
    void output(const char* content, size_t length);
    // The end of the output: a block not handed over by now is missing.
    void finish();
    Failure failure() const { return failure_; }

   private:
    // Collects content up to the end of the line it is in; returns the count taken.
    size_t collectLine(const char* content, size_t length);
    // The line that starts at lineStart_ has just got its line feed.
    void endLine();
    void handOver();

    ResponseSink& sink_;
    char text_[kHeaderTextRoom] = {};
    size_t length_ = 0;
    size_t lineStart_ = 0;         // where the line being collected starts in text_
    bool lastLineEndedCrLf_ = false;
    bool done_ = false;            // handed over: the rest of the output is body
    Failure failure_ = Failure::None;
    char status_[kStatusTextRoom] = {};
  };

  // The content of an output record, through the header stage.
  void takeOutput(const fcgi::RecordView& record);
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
