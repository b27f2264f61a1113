// The response reader over records cut at every kind of boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exchange/response_reader.h"
#include "tests/fcgi/record_bytes.h"

namespace {

using exchange::ResponseReader;
using namespace testing_records;

// The id the requests of these tests were sent with: the records of testing_records carry it.
constexpr uint16_t kRequestId = 1;

// Keeps copies of what the reader hands over, so that a test can compare it after the reader is
// gone. A second headers() call would overwrite the first one's text, but the count gives it away.
struct RecordingSink : exchange::ResponseSink {
  int headerCalls = 0;
  bool bodyBeforeHeaders = false;
  std::string status, headerLines, received;
  std::vector<std::string> errorLines;
  void headers(const char* statusText, char* lines) override {
    ++headerCalls;
    status = statusText;
    headerLines = lines;
  }
  void body(const char* bytes, size_t count) override {
    // An empty call before the headers is tolerated; a single byte is not.
    if (headerCalls == 0 && count > 0) bodyBeforeHeaders = true;
    received.append(bytes, count);
  }
  void errorLine(const char* text, size_t length) override { errorLines.emplace_back(text, length); }
  void managementRecord(uint8_t type, const uint8_t* content, size_t length) override {
    // The type is written in decimal before the content, so one string shows both: type 10 with
    // content "x" becomes "10:x".
    management.push_back(std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(content), length));
  }
  std::vector<std::string> management;
};

// The runs below create it on the heap, so the sink the reader was given stays at one address
// while the outcome is passed back to the test.
struct Outcome {
  ResponseReader::Status status;
  ResponseReader::Failure failure;
  RecordingSink sink;
};

// Feeds the bytes in pieces of `cut` bytes (0: all at once).
std::unique_ptr<Outcome> run(const std::string& bytes, size_t cut,
                             exchange::StderrHandling stderrHandling = exchange::StderrHandling::Log) {
  auto outcome = std::make_unique<Outcome>();
  auto reader = std::make_unique<ResponseReader>(outcome->sink, kRequestId, stderrHandling);
  size_t piece = cut == 0 ? bytes.size() : cut;
  // Feeding stops as soon as the reader completes or fails, so input after that point is not
  // offered. For empty input the piece size is 0, but the loop body does not run.
  for (size_t at = 0; at < bytes.size() && reader->status() == ResponseReader::Status::NeedMore; at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    reader->feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n);
  }
  outcome->status = reader->status();
  outcome->failure = reader->failure();
  return outcome;
}

// Reads the bytes into the reader's windows in two reads, the first of `split` bytes.
std::unique_ptr<Outcome> readInTwo(const std::string& bytes, size_t split) {
  auto outcome = std::make_unique<Outcome>();
  auto reader = std::make_unique<ResponseReader>(outcome->sink, kRequestId);
  // The loop counts on a window of at least one byte while the status is NeedMore; an empty one
  // would leave `at` where it is and never end.
  for (size_t at = 0; at < bytes.size() && reader->status() == ResponseReader::Status::NeedMore;) {
    ResponseReader::Window w = reader->window();
    // No read crosses the split: up to it the split is the limit, after it the end of the input. A
    // window smaller than the rest of a part takes further turns, so there can be more than two
    // reads.
    size_t end = at < split ? split : bytes.size();
    size_t n = std::min(w.size, end - at);
    std::memcpy(w.data, bytes.data() + at, n);
    reader->advance(n);
    at += n;
  }
  outcome->status = reader->status();
  outcome->failure = reader->failure();
  return outcome;
}

constexpr auto kComplete = ResponseReader::Status::Complete;
constexpr auto kFailed = ResponseReader::Status::Failed;
constexpr auto kNeedMore = ResponseReader::Status::NeedMore;
constexpr int kNoHeaders = 0;
using Failure = ResponseReader::Failure;

// One input and everything the sink and reader must show after it. The last two fields have
// defaults, so rows for complete answers can leave them out, while a failing row without error
// lines writes {} to get to its failure.
struct Case {
  std::string name;
  std::string input;
  ResponseReader::Status status;
  int headerCalls;
  std::string statusText, headerLines, body;
  std::vector<std::string> errorLines = {};
  Failure failure = Failure::None;
};

const std::string kBlock = "Content-type: text/plain\r\nStatus: 404 Not Found\r\n\r\n";
const std::string big(size_t n, char c) { return std::string(n, c); }

// A header line "Name: aaa...\r\n" of `length` bytes in all.
std::string longLine(const char* name, size_t length) {
  const std::string start = std::string(name) + ": ";
  // The two bytes taken off are the CR LF. `length` must be at least the name, colon, blank and
  // line end together, or the unsigned subtraction wraps around.
  return start + big(length - start.size() - 2, 'a') + "\r\n";
}

// `text` as output records of at most 8184 bytes, as the library writes them.
std::string asRecords(const std::string& text) {
  std::string bytes;
  // Empty text gives no record at all, unlike stdoutRecord(""), which gives an empty one. The "no
  // output" refusal is tested both ways because of this.
  for (size_t at = 0; at < text.size(); at += 8184) bytes += stdoutRecord(text.substr(at, 8184));
  return bytes;
}

// What must not be a header block, each on its own, with the failure it gives.
struct Refusal {
  const char* name;
  std::string output;
  Failure failure;
};

std::vector<Refusal> refusals() {
  // With the two bytes of a blank line after it, this line would fill the limit exactly.
  const std::string atLimit = longLine("Content-Security-Policy", exchange::kHeaderBlockLimit - 2);
  // By these rows a status code is three digits without a leading zero, followed by a blank or the
  // line end, and a later Status line is checked even when an earlier one was good. LF CR LF does
  // not end a block, so the lone carriage return counts as a line without a colon. The text with a
  // zero byte is given its length, 25, because a plain literal would stop at the zero.
  return {
      {"no output", "", Failure::EmptyAnswer},
      {"text without a line end", "just text", Failure::NoHeaderBlock},
      {"lines without the blank line", "Content-type: text/plain\r\nX-A: 1\r\n", Failure::NoHeaderBlock},
      {"a blank line first", "\r\n\r\nkey: v", Failure::NoHeaderBlock},
      {"a line feed first", "\nContent-type: a\n\n", Failure::NoHeaderBlock},
      {"a line without a colon", "Content-type: text/plain\r\nnot a header\r\n\r\nbody", Failure::BadHeaderLine},
      {"a first line without a colon", "<html><body>\n\n", Failure::BadHeaderLine},
      {"a blank before the colon", "Status : 404\n\n", Failure::BadHeaderLine},
      {"an empty name", ": v\n\n", Failure::BadHeaderLine},
      {"a folded line", "A: 1\n continued\n\n", Failure::BadHeaderLine},
      {"a zero byte in a value", std::string("Content-type: a\0b\r\n\r\nrest", 25), Failure::BadHeaderLine},
      {"a carriage return in a value", "X: a\rb\n\n", Failure::BadHeaderLine},
      {"an escape in a value", "X: a\x1b[2J\n\n", Failure::BadHeaderLine},
      {"a lone carriage return line after a line feed", "A: 1\n\r\n\r\nbody", Failure::BadHeaderLine},
      {"Status: abc", "Status: abc\r\n\r\n", Failure::BadStatus},
      {"Status: 99", "Status: 99\r\n\r\n", Failure::BadStatus},
      {"Status: 099", "Status: 099 Low\r\n\r\n", Failure::BadStatus},
      {"Status: 1000", "Status: 1000\r\n\r\n", Failure::BadStatus},
      {"Status: 404Gone", "Status: 404Gone\r\n\r\n", Failure::BadStatus},
      {"an empty Status", "Status:\n\n", Failure::BadStatus},
      {"a second Status that is bad", "Status: 200 OK\nstatus: x\n\n", Failure::BadStatus},
      {"a status line without its code", "HTTP/1\n\n", Failure::BadStatus},
      {"a status line with letters", "HTTP/1.0 abc\r\nX: y\r\n\r\n", Failure::BadStatus},
      {"a block one byte over the limit", atLimit + "X: 1\r\n\r\n", Failure::HeaderTooLarge},
      {"a line that never ends", "X: " + big(70000, 'a'), Failure::HeaderTooLarge},
  };
}

std::vector<Case> cases() {
  // The block "A: 1\r\n\r\n" is 8 bytes, so the content comes to 65535, the most a record's two
  // length bytes can state.
  std::string full = "A: 1\r\n\r\n" + big(65535 - 8, 'b');
  std::string csp = longLine("Content-Security-Policy", 2560) + "\r\n";
  // A line of the limit less 2, plus the blank line's 2 bytes, is a block of exactly the limit,
  // which must still be accepted.
  std::string limitBlock = longLine("X-Large", exchange::kHeaderBlockLimit - 2) + "\r\n";
  // The status text is expected to stop after "200 " and 255 letters, 4 + 255 = 259 characters,
  // while the header lines keep all 300 letters.
  std::string longStatus = "Status: 200 " + big(300, 'r') + "\r\n\r\n";
  // Rows without Status or Location expect "200 OK". A status line is taken out of the header
  // lines, but a Status line stays in them. Where a row ends in substr(0, 9), the last record is
  // cut after its 8-byte header and one content byte: the reader must either have failed before it
  // or still be waiting for the rest. Error text without a line end is logged when the answer ends
  // or fails.
  std::vector<Case> all = {
      {"one record", stdoutRecord(kBlock + "No such page") + endRequest(), kComplete, 1, "404 Not Found", kBlock,
       "No such page"},
      {"separator split across records",
       stdoutRecord("Content-type: text/plain\r\n") + stdoutRecord("\r\nbody") + endRequest(), kComplete, 1, "200 OK",
       "Content-type: text/plain\r\n\r\n", "body"},
      {"separator split inside its bytes", stdoutRecord("A: 1\r\n\r") + stdoutRecord("\nbody") + endRequest(),
       kComplete, 1, "200 OK", "A: 1\r\n\r\n", "body"},
      {"block in many small records",
       stdoutRecord("Cont") + stdoutRecord("") + stdoutRecord("ent-type: x\n") + stdoutRecord("\nb") +
           stdoutRecord("ody") + endRequest(),
       kComplete, 1, "200 OK", "Content-type: x\n\n", "body"},
      {"stderr first: logged, not the block's start",
       stderrRecord("X-Err: oops\r\n") + stdoutRecord("Content-type: text/html\r\n\r\nhi") + endRequest(), kComplete, 1,
       "200 OK", "Content-type: text/html\r\n\r\n", "hi", {"X-Err: oops"}},
      {"stderr lines joined across records, between output records",
       stdoutRecord("A: 1\n\nbo") + stderrRecord("Traceback (most") + stdoutRecord("dy") + stderrRecord(" recent)\npw=") +
           endRequest(),
       kComplete, 1, "200 OK", "A: 1\n\n", "body", {"Traceback (most recent)", "pw="}},
      {"stderr only: logged, and the answer is empty", stderrRecord("no output at all\n") + endRequest(), kFailed,
       kNoHeaders, "", "", "", {"no output at all"}, Failure::EmptyAnswer},
      {"error output held at a bad line is logged",
       stderrRecord("half a line") + stdoutRecord("no colon\n") + stderrRecord("never read\n") + endRequest(), kFailed,
       kNoHeaders, "", "", "", {"half a line"}, Failure::BadHeaderLine},
      {"status and location", stdoutRecord("Status: 301 Moved Permanently\r\nLocation: /x\r\n\r\n") + endRequest(),
       kComplete, 1, "301 Moved Permanently", "Status: 301 Moved Permanently\r\nLocation: /x\r\n\r\n", ""},
      {"block ends at the first separator: LF LF before a later CR LF CR LF",
       stdoutRecord("Content-type: text/plain\n\nLocation: /x\r\n\r\nmore") + endRequest(), kComplete, 1, "200 OK",
       "Content-type: text/plain\n\n", "Location: /x\r\n\r\nmore"},
      {"block ends at the first separator: CR LF CR LF before a later LF LF",
       stdoutRecord("A: 1\r\n\r\nline\n\nStatus: 500\n") + endRequest(), kComplete, 1, "200 OK", "A: 1\r\n\r\n",
       "line\n\nStatus: 500\n"},
      {"CR LF then LF ends the block", stdoutRecord("A: 1\r\n\nbody") + endRequest(), kComplete, 1, "200 OK",
       "A: 1\r\n\n", "body"},
      {"first separator split across records",
       stdoutRecord("A: 1\n") + stdoutRecord("\nX: y\r\n\r\nz") + endRequest(), kComplete, 1, "200 OK", "A: 1\n\n",
       "X: y\r\n\r\nz"},
      {"status line", stdoutRecord("HTTP/1.0 404 Nope\r\nX: y\r\n\r\nb") + endRequest(), kComplete, 1, "404 Nope",
       "X: y\r\n\r\n", "b"},
      {"a status line alone", stdoutRecord("HTTP/1.0 204 No Content\n\n") + endRequest(), kComplete, 1,
       "204 No Content", "\n", ""},
      {"Status with a tab and no reason", stdoutRecord("Status:\t503\n\n") + endRequest(), kComplete, 1, "\t503",
       "Status:\t503\n\n", ""},
      {"two set-cookie lines", stdoutRecord("Set-Cookie: a=1\nSet-Cookie: b=2\n\nok") + endRequest(), kComplete, 1,
       "200 OK", "Set-Cookie: a=1\nSet-Cookie: b=2\n\n", "ok"},
      {"a value with a tab and bytes over 127", stdoutRecord("X: a\tb \xc3\xa9\n\n") + endRequest(), kComplete, 1,
       "200 OK", "X: a\tb \xc3\xa9\n\n", ""},
      {"65535-byte records", stdoutRecord(full, 255) + stdoutRecord(big(65535, 'z'), 1) + endRequest(), kComplete, 1,
       "200 OK", "A: 1\r\n\r\n", big(65535 - 8, 'b') + big(65535, 'z')},
      {"a 2.5 KB header line in one record", stdoutRecord(csp + "body") + endRequest(), kComplete, 1, "200 OK", csp,
       "body"},
      {"a block of the largest size in records of the library's size", asRecords(limitBlock + "body") + endRequest(),
       kComplete, 1, "200 OK", limitBlock, "body"},
      {"a block of the largest size in a record of the largest size",
       stdoutRecord(limitBlock.substr(0, 65535)) + stdoutRecord(limitBlock.substr(65535) + "body") + endRequest(),
       kComplete, 1, "200 OK", limitBlock, "body"},
      {"zero byte in the body", stdoutRecord(std::string("A: 1\n\nx\0y", 9)) + endRequest(), kComplete, 1, "200 OK",
       "A: 1\n\n", std::string("x\0y", 3)},
      {"status text cut at 259", stdoutRecord(longStatus) + endRequest(), kComplete, 1, "200 " + big(255, 'r'),
       longStatus, ""},
      {"end request first", endRequest() + stdoutRecord("late"), kFailed, kNoHeaders, "", "", "", {},
       Failure::EmptyAnswer},
      {"empty output records only", stdoutRecord("") + stdoutRecord("") + endRequest(), kFailed, kNoHeaders, "", "", "",
       {}, Failure::EmptyAnswer},
      {"a bad line fails its record: what follows is not waited for",
       stdoutRecord("A: 1\nno colon\nB") + stdoutRecord("cut").substr(0, 9), kFailed, kNoHeaders, "", "", "", {},
       Failure::BadHeaderLine},
      {"a block too large fails where it passes the limit",
       asRecords(big(exchange::kHeaderBlockLimit + 1, 'x')) + stdoutRecord("cut").substr(0, 9), kFailed, kNoHeaders,
       "", "", "", {}, Failure::HeaderTooLarge},
      {"a management answer under the request's id", stdoutRecord("A: 1\n\nbody") +
           record(fcgi::kGetValuesResult, "x") + endRequest(),
       kFailed, 1, "200 OK", "A: 1\n\n", "body", {}, Failure::ForeignRequestId},
      {"truncated record", stdoutRecord("A: 1\n\nbody") + stdoutRecord("cut").substr(0, 9), kNeedMore, 1, "200 OK",
       "A: 1\n\n", "body"},
  };
  // Each refusal, in records of the largest size and in the library's records, is an answer that
  // fails, and none of it reaches the client.
  for (const Refusal& r : refusals()) {
    // A record holds at most 65535 content bytes, so a longer output goes on in records of 8184.
    // When the output is shorter, substr(first) is empty and adds nothing.
    const size_t first = std::min<size_t>(r.output.size(), 65535);
    const std::string largest = stdoutRecord(r.output.substr(0, first)) + asRecords(r.output.substr(first));
    // Zero header calls and empty strings are part of the expectation: a block is checked whole
    // before anything of it is passed on.
    all.push_back({std::string(r.name) + ", largest records", largest + endRequest(), kFailed, kNoHeaders, "", "", "",
                   {}, r.failure});
    // The same text cut every 8184 bytes, so that the size limit is passed in a later record and
    // not in the first.
    all.push_back({std::string(r.name) + ", library's records", asRecords(r.output) + endRequest(), kFailed, kNoHeaders,
                   "", "", "", {}, r.failure});
  }
  return all;
}

// The checks do not stop at the first mismatch, so one run shows how status, failure and sink
// differ together. The callers name the case and the cut with SCOPED_TRACE.
void expectCase(const Case& c, const Outcome& outcome) {
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.failure, c.failure);
  EXPECT_EQ(outcome.sink.headerCalls, c.headerCalls);
  EXPECT_FALSE(outcome.sink.bodyBeforeHeaders);
  EXPECT_EQ(outcome.sink.status, c.statusText);
  EXPECT_EQ(outcome.sink.headerLines, c.headerLines);
  EXPECT_EQ(outcome.sink.received, c.body);
  EXPECT_EQ(outcome.sink.errorLines, c.errorLines);
}

TEST(ResponseReader, CasesHoldWhereverTheBytesAreCut) {
  for (const Case& c : cases()) {
    // Record headers are 8 bytes: 7, 8 and 9 cut just before, at and just after the end of the
    // first one and then drift through the rest. Pieces of 1 stop at each byte, and 4096 splits
    // the large records.
    for (size_t cut : {0, 1, 3, 7, 8, 9, 4096}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(cut));
      expectCase(c, *run(c.input, cut));
    }
  }
}

// Read into the reader's windows, cut in two at every byte.
TEST(ResponseReader, CasesHoldWhereverOneCutFalls) {
  for (const Case& c : cases()) {
    // Each split reads the whole input again, so the work grows with the square of the length. The
    // large rows are left to the test above.
    if (c.input.size() > 512) continue;
    // Both ends are included: a split at 0 or at the full length is the uncut input.
    for (size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE(c.name + ", cut at " + std::to_string(split));
      expectCase(c, *readInTwo(c.input, split));
    }
  }
}

// With the error stream taken as output, error text is part of the response, as it was written.
TEST(ResponseReader, ErrorStreamAsOutputIsPartOfTheResponse) {
  std::string input =
      stderrRecord("X-Err: oops\r\n") + stdoutRecord("Content-type: text/html\r\n\r\nhi") + stderrRecord("late") + endRequest();
  for (size_t cut : {0, 1, 7}) {
    auto outcome = run(input, cut, exchange::StderrHandling::AsOutput);
    EXPECT_EQ(outcome->status, kComplete);
    // The same error record that the table expects in the log is here the first header line,
    // because it arrived before the output.
    EXPECT_EQ(outcome->sink.headerLines, "X-Err: oops\r\nContent-type: text/html\r\n\r\n");
    // "hi" is from the output and "late" from the error stream, joined in order of arrival.
    EXPECT_EQ(outcome->sink.received, "hilate");
    EXPECT_TRUE(outcome->sink.errorLines.empty());
  }
}

// The error stream's lines, fed record by record as `records`, and what the log receives.
std::vector<std::string> loggedLines(const std::vector<std::string>& records, bool endRequestRecord = true) {
  RecordingSink sink;
  auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
  std::string bytes;
  // Each string becomes a record of its own, but the reader gets them in a single feed, so a line
  // split over strings tests the joining across records, not across feeds.
  for (const std::string& r : records) bytes += stderrRecord(r);
  if (endRequestRecord) bytes += endRequest();
  reader->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Without an end-request record nothing tells the reader that the answer is over; this call
  // does, and a line still held without its line end must then be logged.
  if (!endRequestRecord) reader->endOfInput();
  reader->endOfInput();  // a second end changes nothing
  // Error text must not turn up in the body, whichever way the input ended.
  EXPECT_TRUE(sink.received.empty());
  return sink.errorLines;
}

TEST(ErrorOutput, LinesAsTheApplicationWroteThem) {
  using Lines = std::vector<std::string>;
  // LF and CR LF both end a line, empty lines are dropped, and "three" is logged although no line
  // end follows it.
  EXPECT_EQ(loggedLines({"one\r\ntwo\n\n\r\nthree"}), (Lines{"one", "two", "three"}));
  EXPECT_EQ(loggedLines({"spl", "it ", "line\n"}), (Lines{"split line"}));
  // The length 23 is needed because of the zero byte inside. Zero, escape and a carriage return in
  // mid-line each become a question mark, so log lines carry no control codes from them; a tab is
  // kept.
  EXPECT_EQ(loggedLines({std::string("nul\0 esc\x1b[2J tab\t cr\rx\n", 23)}), (Lines{"nul? esc?[2J tab\t cr?x"}));
  EXPECT_EQ(loggedLines({"unended at a lost connection"}, false), (Lines{"unended at a lost connection"}));
  EXPECT_EQ(loggedLines({""}), Lines{});
}

TEST(ErrorOutput, ALongLineIsCutWithAMarkerAndTheRestCounted) {
  std::string longLine(exchange::kLongestErrorLine + 500, 'e');
  // The record ends after 700 bytes, inside the long line, so the length limit has to be counted
  // over the joined line and not per record.
  auto lines = loggedLines({longLine.substr(0, 700), longLine.substr(700) + "\nnext\n"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(exchange::kLongestErrorLine, 'e') + exchange::kLineCutMarker);
  EXPECT_EQ(lines[1], "next");
  // 500 is the part of the line past the limit; its line end is not counted. The count comes last,
  // after "next", although the cut happened earlier.
  EXPECT_EQ(lines[2], "... 500 more bytes of error output not logged");
}

TEST(ErrorOutput, BoundedPerResponseTheRestCounted) {
  struct Case {
    const char* name;
    size_t lineLength, lineCount;
    // The number of lines expected in the log, not counting the closing line that tells how many
    // bytes were left out.
    size_t logged;
  } cases[] = {
      {"many short lines", 9, 1000, exchange::kMaxErrorLines},
      {"a few megabytes in long lines", 1000, 4000, exchange::kMaxErrorBytes / 1000},
      {"within the bounds", 10, exchange::kMaxErrorLines, exchange::kMaxErrorLines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = std::string(c.lineLength, 'w') + "\n";
    std::vector<std::string> records;
    std::string text;
    for (size_t i = 0; i < c.lineCount; ++i) text += line;
    // The text is cut at the largest record size without regard to lines, so lines run over from
    // one record to the next in the second row.
    for (size_t at = 0; at < text.size(); at += 65535) records.push_back(text.substr(at, 65535));
    auto lines = loggedLines(records);
    // Lines dropped whole count with their line ends: each dropped line of 9 letters adds 10 to
    // the number.
    size_t notLogged = text.size() - c.logged * line.size();
    // The closing line is expected just when something was dropped, so output within the bounds
    // has no extra line.
    ASSERT_EQ(lines.size(), c.logged + (notLogged > 0 ? 1 : 0));
    EXPECT_EQ(lines[c.logged - 1], line.substr(0, c.lineLength));
    if (notLogged > 0) {
      EXPECT_EQ(lines.back(), "... " + std::to_string(notLogged) + " more bytes of error output not logged");
    }
  }
}

// The answer to the web server's FCGI_GET_VALUES (and an unknown-type answer) come before the
// response on the same connection; as management records (request id 0) they are handed over and
// the response goes on. With a request's id they are foreign to a response.
TEST(ResponseReader, ManagementAnswersOfRequestIdZeroAreHandedOver) {
  // Lengths 14 and 1, then the 14-letter name and the value "1". The length bytes stand in a
  // literal of their own because \x01 followed directly by "FC" would be read as one longer hex
  // escape.
  const std::string values = std::string("\x0e\x01", 2) + "FCGI_MAX_CONNS1";
  // One byte for the type and seven zero bytes; the explicit length keeps the zeros in the string.
  const std::string unknown = std::string("\x09\0\0\0\0\0\0\0", 8);
  const std::string bytes = paddedRecord(fcgi::kGetValuesResult, 0, values) + paddedRecord(fcgi::kUnknownType, 0, unknown) +
                            stdoutRecord("A: 1\n\nbody") + endRequest();
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(cut);
    auto outcome = run(bytes, cut);
    EXPECT_EQ(outcome->status, kComplete);
    // Both arrive in order, once each and with their whole content, even when the bytes come one
    // at a time. The prefixes are the record types in decimal.
    EXPECT_EQ(outcome->sink.management, (std::vector<std::string>{"10:" + values, "11:" + unknown}));
    EXPECT_EQ(outcome->sink.received, "body");
  }
  // The same content under request id 1 fails the reader, so it is the id together with the type
  // that makes a record a management answer.
  EXPECT_EQ(run(record(fcgi::kGetValuesResult, values, 0, 1) + endRequest(), 0)->status, kFailed);
}

// Bytes in the same feed after the end-request record are no part of the answer, and would be
// read as the next request's: they are not taken, and fail the reader.
TEST(ResponseReader, TakesNoByteAfterTheEndRequestAndFailsOnThem) {
  // Besides plain garbage there are whole records and a single byte 1, which could be the start of
  // a valid header: what follows need not look wrong to be refused.
  for (const std::string& after : {std::string("garbage"), stdoutRecord("late"), endRequest(), std::string(1, '\1')}) {
    RecordingSink sink;
    auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
    std::string bytes = stdoutRecord("A: 1\n\nbody") + endRequest() + after;
    // The count returned stops at the end of the end-request record, so the caller can tell that
    // the rest was not taken.
    EXPECT_EQ(reader->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), bytes.size() - after.size());
    EXPECT_EQ(reader->status(), kFailed);
    EXPECT_EQ(reader->failure(), ResponseReader::Failure::AfterEnd);
    // A failed reader offers no room, so a caller that reads into windows cannot take in more
    // either.
    EXPECT_EQ(reader->window().size, 0u);
    // The body was passed on before the extra bytes were met, so a caller has to look at the
    // status and not just at what the sink received.
    EXPECT_EQ(sink.received, "body");
  }
  // The end in one feed and nothing after it: complete.
  RecordingSink sink;
  auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
  std::string bytes = stdoutRecord("A: 1\n\nbody") + endRequest();
  EXPECT_EQ(reader->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), bytes.size());
  EXPECT_EQ(reader->status(), kComplete);
  EXPECT_EQ(reader->failure(), ResponseReader::Failure::None);
}

// Records that are not this request's: of another request id (a late record of the previous
// request on the connection, or one meant for another), another version, a type no answer has.
// None of their content reaches the sink, wherever the bytes are cut.
struct ForeignCase {
  const char* name;
  std::string input;
  ResponseReader::Failure failure;
  std::string body;  // what reached the sink before the foreign record
  uint16_t id = 0, type = 0, version = 0;  // the failed record's header, as the reader keeps it
};

std::string withVersion(std::string bytes, uint8_t version) {
  // The version is the first byte of a record. If several records are joined in `bytes`, just the
  // first one changes; the string must not be empty.
  bytes[0] = static_cast<char>(version);
  return bytes;
}

std::vector<ForeignCase> foreignCases() {
  using F = ResponseReader::Failure;
  const std::string block = "A: 1\n\n";
  // Most rows differ from a valid answer in one header field, so the expected failure can come
  // from that field alone. Id 0 does not let ordinary output through, and an end request with id 9
  // does not end this answer. Where good output comes first, it stays delivered.
  return {
      {"output of the previous request first", record(fcgi::kStdout, block + "old", 0, 7) + stdoutRecord(block + "new") +
                                                   endRequest(),
       F::ForeignRequestId, "", 7, fcgi::kStdout, 1},
      {"another id after the head", stdoutRecord(block + "mine") + record(fcgi::kStdout, "theirs", 0, 2) + endRequest(),
       F::ForeignRequestId, "mine", 2, fcgi::kStdout, 1},
      {"interleaved ids", stdoutRecord(block + "a") + record(fcgi::kStdout, "b", 0, 3) + stdoutRecord("c") + endRequest(),
       F::ForeignRequestId, "a", 3, fcgi::kStdout, 1},
      {"end of another request", stdoutRecord(block + "x") + record(fcgi::kEndRequest, std::string(8, '\0'), 0, 9),
       F::ForeignRequestId, "x", 9, fcgi::kEndRequest, 1},
      {"error output of another request", record(fcgi::kStderr, "secret\n", 0, 4) + stdoutRecord(block) + endRequest(),
       F::ForeignRequestId, "", 4, fcgi::kStderr, 1},
      {"output under the management id", record(fcgi::kStdout, block + "zero", 0, 0) + endRequest(), F::ForeignRequestId,
       "", 0, fcgi::kStdout, 1},
      {"management answer under a request id", record(fcgi::kGetValuesResult, "x", 0, 1) + endRequest(),
       F::ForeignRequestId, "", 1, fcgi::kGetValuesResult, 1},
      {"version 2", withVersion(stdoutRecord(block + "v2"), 2) + endRequest(), F::ForeignVersion, "", 1, fcgi::kStdout,
       2},
      {"version 0 after the head", stdoutRecord(block + "ok") + withVersion(stdoutRecord("v0"), 0) + endRequest(),
       F::ForeignVersion, "ok", 1, fcgi::kStdout, 0},
      {"a request's record type", stdoutRecord(block) + record(fcgi::kParams, "") + endRequest(), F::ForeignType, "", 1,
       fcgi::kParams, 1},
      {"an unknown record type", record(42, "?") + endRequest(), F::ForeignType, "", 1, 42, 1},
  };
}

TEST(ResponseReader, RecordsOfAnotherRequestVersionOrTypeFailIt) {
  for (const ForeignCase& c : foreignCases()) {
    // 5 falls between the two length bytes of the first header, 8 at its end and 9 one byte into
    // the content.
    for (size_t cut : {0, 1, 5, 8, 9}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(cut));
      RecordingSink sink;
      auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
      size_t piece = cut == 0 ? c.input.size() : cut;
      // Stops at the failure, so the valid records that follow in some rows are not fed in later
      // pieces.
      for (size_t at = 0; at < c.input.size() && reader->status() == kNeedMore; at += piece)
        reader->feed(reinterpret_cast<const uint8_t*>(c.input.data()) + at, std::min(piece, c.input.size() - at));
      EXPECT_EQ(reader->status(), kFailed);
      EXPECT_EQ(reader->failure(), c.failure);
      // The header of the refused record can still be read after the failure, whichever of its
      // fields was the cause.
      EXPECT_EQ(reader->failedRecord().requestId, c.id);
      EXPECT_EQ(reader->failedRecord().type, c.type);
      EXPECT_EQ(reader->failedRecord().version, c.version);
      // Held output of this request stays held; nothing of the foreign record is passed on.
      EXPECT_EQ(sink.received, c.body);
      // This also covers error output under another id: its text must not get into this request's
      // log.
      EXPECT_TRUE(sink.errorLines.empty());
    }
  }
}

// The request id the reader was made with is the one it takes: the same bytes fail a reader that
// expects another id.
TEST(ResponseReader, TakesTheRequestIdItWasMadeWith) {
  // 513 is 0x0201. A reader that compared just the low byte would take it for 1, and one that
  // compared just the high byte for 512, so the two other ids below show that both bytes count.
  const std::string bytes = paddedRecord(fcgi::kStdout, 513, "A: 1\n\nbody") + paddedRecord(fcgi::kEndRequest, 513, std::string(8, '\0'));
  for (uint16_t expected : {uint16_t{513}, uint16_t{1}, uint16_t{512}}) {
    RecordingSink sink;
    auto reader = std::make_unique<ResponseReader>(sink, expected);
    reader->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(reader->status(), expected == 513 ? kComplete : kFailed) << expected;
    EXPECT_EQ(sink.received, expected == 513 ? "body" : "") << expected;
  }
}

TEST(ResponseReader, WindowsCoverAWholeRecordOfTheLargestSize) {
  RecordingSink sink;
  auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
  // The first 8 bytes announce 65535 of content and 255 of padding, the largest values their
  // fields hold; none of that content is fed.
  std::string header = stdoutRecord(big(65535, 'q'), 255).substr(0, 8);
  reader->feed(reinterpret_cast<const uint8_t*>(header.data()), 8);
  // 65535 + 255 + 8 = 65798 bytes, so one read can finish the record and bring the header that
  // tells the size of the next window.
  EXPECT_EQ(reader->window().size, 65535u + 255u + 8u);  // with the next record's header
}

TEST(ResponseReader, EachRecordCostsOneReadWhenTheBytesAreThere) {
  RecordingSink sink;
  auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
  // The empty record has no content, so the read after its header brings just the next header. The
  // letters "after" stand for bytes that do not belong to this answer.
  std::string bytes = stdoutRecord("A: 1\n\nx") + stdoutRecord(big(65535, 'y'), 1) + stdoutRecord("") +
                      stderrRecord("z") + endRequest() + "after";
  size_t at = 0;
  int reads = 0;
  while (reader->status() == ResponseReader::Status::NeedMore) {
    ResponseReader::Window w = reader->window();
    // As a socket read would, this fills the window as far as bytes are there, so the number of
    // turns depends on the window sizes alone.
    size_t n = std::min(w.size, bytes.size() - at);
    std::memcpy(w.data, bytes.data() + at, n);
    at += n;
    reader->advance(n);
    ++reads;
  }
  EXPECT_EQ(reader->status(), kComplete);
  EXPECT_EQ(reads, 6);  // the first header, four records with the header after each, the end's content
  // After the end request the window holds no room for a further header, so the bytes behind it
  // are left for the caller.
  EXPECT_EQ(bytes.substr(at), "after");
  EXPECT_EQ(sink.received, "x" + big(65535, 'y'));
  // "z" has no line end; it is logged because the end request closes the error stream's last line.
  EXPECT_EQ(sink.errorLines, std::vector<std::string>{"z"});
}

// A block as given, the status text expected from it, and the header lines that remain.
struct StatusCase {
  const char* block;
  const char* status;
  const char* headerLines;
};

TEST(StatusText, DerivedFromTheBlock) {
  // By these rows a status line comes before a Status line, the first Status line before later
  // ones, and a Status line before Location in either order; Location alone gives "302 Moved", and
  // a block with none of them "200 OK". Names match in any letter case but just at the start of a
  // line, so "X-Upstream-Status" and a "Status:" inside a value do not count.
  const StatusCase cases[] = {
      {"Content-type: a\r\n\r\n", "200 OK", "Content-type: a\r\n\r\n"},
      {"status: 201 Created\n\n", "201 Created", "status: 201 Created\n\n"},
      {"STATUS:404 Gone\r\n\r\n", "404 Gone", "STATUS:404 Gone\r\n\r\n"},
      {"Location: /a\r\n\r\n", "302 Moved", "Location: /a\r\n\r\n"},
      {"location:/a\n\n", "302 Moved", "location:/a\n\n"},
      {"Content-Location: /a\r\n\r\n", "200 OK", "Content-Location: /a\r\n\r\n"},
      {"X-Upstream-Status: 503\r\n\r\n", "200 OK", "X-Upstream-Status: 503\r\n\r\n"},
      {"X: Status: 500\nY: Location: /z\n\n", "200 OK", "X: Status: 500\nY: Location: /z\n\n"},
      {"Status : 404\n\n", "200 OK", "Status : 404\n\n"},
      {"Status: 301 Gone\nLocation: /b\n\n", "301 Gone", "Status: 301 Gone\nLocation: /b\n\n"},
      {"Location: /b\nStatus: 303 See Other\n\n", "303 See Other", "Location: /b\nStatus: 303 See Other\n\n"},
      {"A: 1\r\nSet-Cookie: v=HTTP/1.1 500 Boom\r\nY: z\r\n\r\n", "200 OK",
       "A: 1\r\nSet-Cookie: v=HTTP/1.1 500 Boom\r\nY: z\r\n\r\n"},
      {"HTTP/1.0 404 Nope\r\nX: y\r\n\r\n", "404 Nope", "X: y\r\n\r\n"},
      {"HTTP/1.1 301 Moved\nLocation: /c\n\n", "301 Moved", "Location: /c\n\n"},
      {"HTTP/1\n\n", "", "\n"},
      {"HTTP/1.0 200 OK\nStatus: 404 No\n\n", "200 OK", "Status: 404 No\n\n"},
      {"Status:\n\n", "", "Status:\n\n"},
      {"Status: 200 first\nStatus: 500 second\n\n", "200 first", "Status: 200 first\nStatus: 500 second\n\n"},
  };
  for (const StatusCase& c : cases) {
    // The function takes a writable block, so each row is copied out of its literal. The copy
    // lives until after the comparisons, in case the returned pointer points into it.
    std::string block = c.block;
    char status[exchange::kStatusTextRoom];
    // Called directly, without the reader's checks. "Status : 404" and a bare "HTTP/1" therefore
    // give a result here, "200 OK" and an empty text, while the reader refuses both as answers.
    char* lines = exchange::deriveStatusText(block.data(), status);
    EXPECT_STREQ(status, c.status) << c.block;
    EXPECT_STREQ(lines, c.headerLines) << c.block;
  }
}

}  // namespace
