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
    if (headerCalls == 0 && count > 0) bodyBeforeHeaders = true;
    received.append(bytes, count);
  }
  void errorLine(const char* text, size_t length) override { errorLines.emplace_back(text, length); }
  void managementRecord(uint8_t type, const uint8_t* content, size_t length) override {
    management.push_back(std::to_string(type) + ":" + std::string(reinterpret_cast<const char*>(content), length));
  }
  std::vector<std::string> management;
};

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
  for (size_t at = 0; at < bytes.size() && reader->status() == ResponseReader::Status::NeedMore; at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    reader->feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n);
  }
  outcome->status = reader->status();
  outcome->failure = reader->failure();
  return outcome;
}

constexpr auto kComplete = ResponseReader::Status::Complete;
constexpr auto kFailed = ResponseReader::Status::Failed;
constexpr auto kNeedMore = ResponseReader::Status::NeedMore;
constexpr int kNoHeaders = 0;

struct Case {
  const char* name;
  std::string input;
  ResponseReader::Status status;
  int headerCalls;
  std::string statusText, headerLines, body;
  std::vector<std::string> errorLines = {};
};

const std::string kBlock = "Content-type: text/plain\r\nStatus: 404 Not Found\r\n\r\n";
const std::string big(size_t n, char c) { return std::string(n, c); }

std::vector<Case> cases() {
  std::string full = "A: 1\r\n\r\n" + big(65535 - 8, 'b');
  std::string blockTooLong = "X: " + big(2045, 'a') + "\r\n\r\nbody";
  std::string longStatus = "Status: " + big(300, '7') + "\r\n\r\n";
  return {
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
      {"stderr only", stderrRecord("no output at all\n") + endRequest(), kComplete, kNoHeaders, "", "", "",
       {"no output at all"}},
      {"status and location", stdoutRecord("Status: 301 Moved Permanently\r\nLocation: /x\r\n\r\n") + endRequest(),
       kComplete, 1, "301 Moved Permanently", "Status: 301 Moved Permanently\r\nLocation: /x\r\n\r\n", ""},
      {"block ends at the first separator: LF LF before a later CR LF CR LF",
       stdoutRecord("Content-type: text/plain\n\nLocation: /x\r\n\r\nmore") + endRequest(), kComplete, 1, "200 OK",
       "Content-type: text/plain\n\n", "Location: /x\r\n\r\nmore"},
      {"block ends at the first separator: CR LF CR LF before a later LF LF",
       stdoutRecord("A: 1\r\n\r\nline\n\nStatus: 500\n") + endRequest(), kComplete, 1, "200 OK", "A: 1\r\n\r\n",
       "line\n\nStatus: 500\n"},
      {"first separator split across records",
       stdoutRecord("A: 1\n") + stdoutRecord("\nX: y\r\n\r\nz") + endRequest(), kComplete, 1, "200 OK", "A: 1\n\n",
       "X: y\r\n\r\nz"},
      {"status line", stdoutRecord("HTTP/1.0 404 Nope\r\nX: y\r\n\r\nb") + endRequest(), kComplete, 1, "404 Nope",
       "X: y\r\n\r\n", "b"},
      {"two set-cookie lines", stdoutRecord("Set-Cookie: a=1\nSet-Cookie: b=2\n\nok") + endRequest(), kComplete, 1,
       "200 OK", "Set-Cookie: a=1\nSet-Cookie: b=2\n\n", "ok"},
      {"65535-byte records", stdoutRecord(full, 255) + stdoutRecord(big(65535, 'z'), 1) + endRequest(), kComplete, 1,
       "200 OK", "A: 1\r\n\r\n", big(65535 - 8, 'b') + big(65535, 'z')},
      {"no header block, short: handed on at the end", stdoutRecord("just text") + endRequest(), kComplete, kNoHeaders,
       "", "", "just text"},
      {"no header block, long: given up", stdoutRecord(big(1000, 'x')) + stdoutRecord(big(1047, 'y')) +
                                              stdoutRecord("tail") + endRequest(),
       kComplete, kNoHeaders, "", "", big(1000, 'x') + big(1047, 'y') + "tail"},
      {"block of 2047 characters or more", stdoutRecord(blockTooLong) + endRequest(), kComplete, kNoHeaders, "", "",
       blockTooLong},
      {"separator before any colon", stdoutRecord("\r\n\r\nkey: v") + endRequest(), kComplete, kNoHeaders, "", "",
       "\r\n\r\nkey: v"},
      {"zero byte before the block end", stdoutRecord(std::string("Content-type: a\0b\r\n\r\nrest", 25)) + endRequest(),
       kComplete, kNoHeaders, "", "", std::string("Content-type: a\0b\r\n\r\nrest", 25)},
      {"zero byte in a record without separator",
       stdoutRecord(std::string("A: 1\0x", 6)) + stdoutRecord("\r\n\r\nz") + endRequest(), kComplete, kNoHeaders, "",
       "", std::string("A: 1\0x\r\n\r\nz", 11)},
      {"zero byte in the body", stdoutRecord(std::string("A: 1\n\nx\0y", 9)) + endRequest(), kComplete, 1, "200 OK",
       "A: 1\n\n", std::string("x\0y", 3)},
      {"status text cut at 259", stdoutRecord(longStatus) + endRequest(), kComplete, 1, big(259, '7'), longStatus, ""},
      {"end request first", endRequest(), kComplete, kNoHeaders, "", "", ""},
      {"unknown record type", stdoutRecord("A: 1\n\nbody") + record(fcgi::kGetValuesResult, "x") + endRequest(),
       kFailed, 1, "200 OK", "A: 1\n\n", "body"},
      {"truncated record", stdoutRecord("A: 1\n\nbody") + stdoutRecord("cut").substr(0, 9), kNeedMore, 1, "200 OK",
       "A: 1\n\n", "body"},
  };
}

TEST(ResponseReader, CasesHoldWhereverTheBytesAreCut) {
  for (const Case& c : cases()) {
    for (size_t cut : {0, 1, 3, 7, 8, 9, 4096}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(cut));
      auto outcome = run(c.input, cut);
      EXPECT_EQ(outcome->status, c.status);
      EXPECT_EQ(outcome->sink.headerCalls, c.headerCalls);
      EXPECT_FALSE(outcome->sink.bodyBeforeHeaders && c.headerCalls > 0);
      EXPECT_EQ(outcome->sink.status, c.statusText);
      EXPECT_EQ(outcome->sink.headerLines, c.headerLines);
      EXPECT_EQ(outcome->sink.received, c.body);
      EXPECT_EQ(outcome->sink.errorLines, c.errorLines);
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
    EXPECT_EQ(outcome->sink.headerLines, "X-Err: oops\r\nContent-type: text/html\r\n\r\n");
    EXPECT_EQ(outcome->sink.received, "hilate");
    EXPECT_TRUE(outcome->sink.errorLines.empty());
  }
}

// The error stream's lines, fed record by record as `records`, and what the log receives.
std::vector<std::string> loggedLines(const std::vector<std::string>& records, bool endRequestRecord = true) {
  RecordingSink sink;
  auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
  std::string bytes;
  for (const std::string& r : records) bytes += stderrRecord(r);
  if (endRequestRecord) bytes += endRequest();
  reader->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!endRequestRecord) reader->endOfInput();
  reader->endOfInput();  // a second end changes nothing
  EXPECT_TRUE(sink.received.empty());
  return sink.errorLines;
}

TEST(ErrorOutput, LinesAsTheApplicationWroteThem) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(loggedLines({"one\r\ntwo\n\n\r\nthree"}), (Lines{"one", "two", "three"}));
  EXPECT_EQ(loggedLines({"spl", "it ", "line\n"}), (Lines{"split line"}));
  EXPECT_EQ(loggedLines({std::string("nul\0 esc\x1b[2J tab\t cr\rx\n", 23)}), (Lines{"nul? esc?[2J tab\t cr?x"}));
  EXPECT_EQ(loggedLines({"unended at a lost connection"}, false), (Lines{"unended at a lost connection"}));
  EXPECT_EQ(loggedLines({""}), Lines{});
}

TEST(ErrorOutput, ALongLineIsCutWithAMarkerAndTheRestCounted) {
  std::string longLine(exchange::kLongestErrorLine + 500, 'e');
  auto lines = loggedLines({longLine.substr(0, 700), longLine.substr(700) + "\nnext\n"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(exchange::kLongestErrorLine, 'e') + exchange::kLineCutMarker);
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], "... 500 more bytes of error output not logged");
}

TEST(ErrorOutput, BoundedPerResponseTheRestCounted) {
  struct Case {
    const char* name;
    size_t lineLength, lineCount;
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
    for (size_t at = 0; at < text.size(); at += 65535) records.push_back(text.substr(at, 65535));
    auto lines = loggedLines(records);
    size_t notLogged = text.size() - c.logged * line.size();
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
  const std::string values = std::string("\x0e\x01", 2) + "FCGI_MAX_CONNS1";
  const std::string unknown = std::string("\x09\0\0\0\0\0\0\0", 8);
  const std::string bytes = paddedRecord(fcgi::kGetValuesResult, 0, values) + paddedRecord(fcgi::kUnknownType, 0, unknown) +
                            stdoutRecord("A: 1\n\nbody") + endRequest();
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(cut);
    auto outcome = run(bytes, cut);
    EXPECT_EQ(outcome->status, kComplete);
    EXPECT_EQ(outcome->sink.management, (std::vector<std::string>{"10:" + values, "11:" + unknown}));
    EXPECT_EQ(outcome->sink.received, "body");
  }
  EXPECT_EQ(run(record(fcgi::kGetValuesResult, values, 0, 1) + endRequest(), 0)->status, kFailed);
}

// Bytes in the same feed after the end-request record are no part of the answer, and would be
// read as the next request's: they are not taken, and fail the reader.
TEST(ResponseReader, TakesNoByteAfterTheEndRequestAndFailsOnThem) {
  for (const std::string& after : {std::string("garbage"), stdoutRecord("late"), endRequest(), std::string(1, '\1')}) {
    RecordingSink sink;
    auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
    std::string bytes = stdoutRecord("A: 1\n\nbody") + endRequest() + after;
    EXPECT_EQ(reader->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), bytes.size() - after.size());
    EXPECT_EQ(reader->status(), kFailed);
    EXPECT_EQ(reader->failure(), ResponseReader::Failure::AfterEnd);
    EXPECT_EQ(reader->window().size, 0u);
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
  bytes[0] = static_cast<char>(version);
  return bytes;
}

std::vector<ForeignCase> foreignCases() {
  using F = ResponseReader::Failure;
  const std::string block = "A: 1\n\n";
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
    for (size_t cut : {0, 1, 5, 8, 9}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(cut));
      RecordingSink sink;
      auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
      size_t piece = cut == 0 ? c.input.size() : cut;
      for (size_t at = 0; at < c.input.size() && reader->status() == kNeedMore; at += piece)
        reader->feed(reinterpret_cast<const uint8_t*>(c.input.data()) + at, std::min(piece, c.input.size() - at));
      EXPECT_EQ(reader->status(), kFailed);
      EXPECT_EQ(reader->failure(), c.failure);
      EXPECT_EQ(reader->failedRecord().requestId, c.id);
      EXPECT_EQ(reader->failedRecord().type, c.type);
      EXPECT_EQ(reader->failedRecord().version, c.version);
      // Held output of this request stays held; nothing of the foreign record is passed on.
      EXPECT_EQ(sink.received, c.body);
      EXPECT_TRUE(sink.errorLines.empty());
    }
  }
}

// The request id the reader was made with is the one it takes: the same bytes fail a reader that
// expects another id.
TEST(ResponseReader, TakesTheRequestIdItWasMadeWith) {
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
  std::string header = stdoutRecord(big(65535, 'q'), 255).substr(0, 8);
  reader->feed(reinterpret_cast<const uint8_t*>(header.data()), 8);
  EXPECT_EQ(reader->window().size, 65535u + 255u + 8u);  // with the next record's header
}

TEST(ResponseReader, EachRecordCostsOneReadWhenTheBytesAreThere) {
  RecordingSink sink;
  auto reader = std::make_unique<ResponseReader>(sink, kRequestId);
  std::string bytes = stdoutRecord("A: 1\n\nx") + stdoutRecord(big(65535, 'y'), 1) + stdoutRecord("") +
                      stderrRecord("z") + endRequest() + "after";
  size_t at = 0;
  int reads = 0;
  while (reader->status() == ResponseReader::Status::NeedMore) {
    ResponseReader::Window w = reader->window();
    size_t n = std::min(w.size, bytes.size() - at);
    std::memcpy(w.data, bytes.data() + at, n);
    at += n;
    reader->advance(n);
    ++reads;
  }
  EXPECT_EQ(reader->status(), kComplete);
  EXPECT_EQ(reads, 6);  // the first header, four records with the header after each, the end's content
  EXPECT_EQ(bytes.substr(at), "after");
  EXPECT_EQ(sink.received, "x" + big(65535, 'y'));
  EXPECT_EQ(sink.errorLines, std::vector<std::string>{"z"});
}

struct StatusCase {
  const char* block;
  const char* status;
  const char* headerLines;
};

TEST(StatusText, DerivedFromTheBlock) {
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
    std::string block = c.block;
    char status[exchange::kStatusTextRoom];
    char* lines = exchange::deriveStatusText(block.data(), status);
    EXPECT_STREQ(status, c.status) << c.block;
    EXPECT_STREQ(lines, c.headerLines) << c.block;
  }
}

}  // namespace
