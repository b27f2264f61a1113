// The exchange with a FastCGI application over a real pipe, answered to a real host session.
#include <gtest/gtest.h>

#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appmgr/app_manager.h"
#include "base/memory.h"
#include "exchange/exchange.h"
#include "exchange/request_writer.h"
#include "os_win32/os_fcgi.h"
#include "tests/exchange/fake_application.h"
#include "tests/exchange/host_call.h"
#include "tests/fcgi/record_bytes.h"
#include "tests/support/log_lines.h"

namespace {

using namespace testing_records;
using testing_app::FakeApplication;
using testing_host::HostCall;

// The suite runs OS_LibInit once, before its first test, so the tests themselves can go straight
// to pipes and exchanges.
class Exchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { OS_LibInit(nullptr); }
};

// A variable list owned by the test, in the record's form.
struct Variables {
  // Each entry is a writable copy that includes its terminating zero, because the record wants
  // plain char pointers.
  std::vector<std::vector<char>> texts;
  // Points into the buffers of texts and ends with a null pointer. A copied Variables would still
  // point into the one it was copied from, so keep the object in place and alive for the whole
  // exchange.
  std::vector<char*> list;
  Variables(std::initializer_list<std::string> entries) {
    for (const std::string& e : entries) texts.emplace_back(e.c_str(), e.c_str() + e.size() + 1);
    // The pointers are taken in a second pass, once texts has stopped growing.
    for (auto& t : texts) list.push_back(t.data());
    list.push_back(nullptr);
  }
};

// The expected opening record: an 8-byte header and an 8-byte body. The string is built with an
// explicit length because the record contains zero bytes, which would cut it short.
std::string beginRequestBytes(uint16_t id) {
  uint8_t bytes[16];
  fcgi::encodeBeginRequest(bytes, id, 1, false);
  return std::string(reinterpret_cast<char*>(bytes), 16);
}

// Output and end of request arrive as a single piece, so the answer is complete after one write by
// the application.
const std::vector<std::string> kSimpleAnswer = {stdoutRecord("Content-type: text/plain\r\n\r\nhi") + endRequest()};

// Runs the exchange for the call's record against the application; the record's variables are
// lent for the call only.
int exchangeWith(HostCall& call, FakeApplication& app, Variables* variables) {
  // The record only borrows both pointers. They are set back to null after the run, so it keeps
  // nothing that points into the application or the variables, which belong to the test.
  call.record->bindPath = app.bindPath().c_str();
  call.record->variables = variables ? variables->list.data() : nullptr;
  // Reading has to start before the exchange: an answer such as the two 65535-byte records could
  // otherwise fill the socket's buffers while nobody empties them.
  call.startReadingClient();
  int result = runExchange(call.record.get());
  call.record->variables = nullptr;
  call.record->bindPath = nullptr;
  return result;
}

// A body in memory of `size` bytes, as the capture leaves it.
void giveBody(HostCall& call, size_t size) {
  // bodyBytes gives the same bytes for the same size, which lets a test build its own copy to
  // compare with. The buffer is handed to the record and is not freed here. Both lengths are
  // equal, meaning that the whole body is already in memory.
  std::string body = bodyBytes(size);
  call.record->contentLength = static_cast<uint32_t>(size);
  call.record->bodyBuffer = static_cast<unsigned char*>(base::tryAllocate(size));
  std::memcpy(call.record->bodyBuffer, body.data(), size);
  call.record->bodyBufferLength = call.record->contentLength;
}

// What the calling process writes to its standard error stream while `run` runs.
template <typename Run>
std::string standardErrorOf(Run run) {
  // Redirects descriptor 2 itself rather than the stream object, so that text written by any code
  // in the process lands in the file. The process id in the name keeps test processes running side
  // by side apart.
  char folder[MAX_PATH];
  GetTempPathA(sizeof folder, folder);
  std::string name = std::string(folder) + "exchange-stderr-" + std::to_string(GetCurrentProcessId()) + ".txt";
  // Text buffered earlier must go to the real stream first, or it would turn up in the capture.
  std::fflush(stderr);
  int saved = _dup(2);
  // Binary mode keeps line ends as they were written, so a stray carriage return would show in a
  // comparison.
  FILE* capture = std::fopen(name.c_str(), "w+b");
  _dup2(_fileno(capture), 2);
  run();
  // Flushed while descriptor 2 still leads to the file; after the switch back, buffered text would
  // go to the real stream and be missing from the result.
  std::fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
  std::string text;
  // The duplicated descriptor shares the file position, which now stands at the end of what was
  // written.
  std::rewind(capture);
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) text.append(buffer, n);
  // Windows will not delete the file while the C runtime has it open, so the close comes first.
  std::fclose(capture);
  DeleteFileA(name.c_str());
  return text;
}

// Applications that read their input to its end, as this one does, answer a request without a
// body only once its empty input record has come.
TEST_F(Exchange, RequestWithoutBodyEndsItsInputStreamAtOnce) {
  FakeApplication app(kSimpleAnswer);
  HostCall call;
  call.reqpb("protocol", "HTTP/1.0");
  Variables variables{"NAME=", "K=V=W", "NOEQUALS"};
  ASSERT_EQ(exchangeWith(call, app, &variables), 1);
  EXPECT_EQ(call.record->errorCode, 0);
  uint16_t id = call.record->requestId;
  EXPECT_EQ(app.received(), beginRequestBytes(id) +
                                record(fcgi::kParams, std::string("\x04\x00NAME\x01\x03KV=W", 12), 4, id) +
                                record(fcgi::kParams, "", 0, id) + record(fcgi::kStdin, "", 0, id));
  EXPECT_EQ(call.finish(REQ_PROCEED), "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nConnection: close\r\n\r\nhi");
}

TEST_F(Exchange, EmptyVariableListSendsOnlyTheEmptyParamsAndInputRecords) {
  FakeApplication app(kSimpleAnswer);
  HostCall call;
  ASSERT_EQ(exchangeWith(call, app, nullptr), 1);
  uint16_t id = call.record->requestId;
  EXPECT_EQ(app.received(), beginRequestBytes(id) + record(fcgi::kParams, "", 0, id) + record(fcgi::kStdin, "", 0, id));
}

// Input records carry up to 65528 bytes each, from memory or from the spool file, every byte in
// order over the real pipe.
TEST_F(Exchange, BodiesGoOutInInputRecordsOfUpTo65528Bytes) {
  struct Case {
    int line;
    size_t size;
    bool inFile;
    std::vector<size_t> sizes;
  } cases[] = {
      {__LINE__, 20000, false, {20000, 0}},
      {__LINE__, 300000, true, {65528, 65528, 65528, 65528, 37888, 0}},
  };
  for (const Case& c : cases) {
    FakeApplication app(kSimpleAnswer);
    HostCall call;
    std::string body = bodyBytes(c.size);
    FILE* file = nullptr;
    if (c.inFile) {
      file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      std::fwrite(body.data(), 1, body.size(), file);
      std::rewind(file);
      call.record->contentLength = static_cast<uint32_t>(c.size);
      call.record->bodyFile = file;
    } else {
      giveBody(call, c.size);
    }
    Variables variables{"CONTENT_LENGTH=" + std::to_string(c.size)};
    ASSERT_EQ(exchangeWith(call, app, &variables), 1) << c.line;
    std::vector<size_t> sizes;
    std::string received;
    for (const auto& r : parseRecords(app.received())) {
      if (r.type != fcgi::kStdin) continue;
      sizes.push_back(r.content.size());
      EXPECT_EQ(r.padding, 0);
      received += r.content;
    }
    EXPECT_EQ(sizes, c.sizes) << c.line;
    EXPECT_TRUE(received == body) << c.line;
    call.record->bodyFile = nullptr;
    if (file) std::fclose(file);
  }
}

TEST_F(Exchange, ApplicationClosingMidBodyFailsTheRequest) {
  // The application takes 9000 bytes and closes without answering. The body is far larger, so the
  // exchange is still writing when the pipe goes away, and there is no answer that could save the
  // request.
  FakeApplication app({}, 9000);
  HostCall call;
  giveBody(call, 400000);
  Variables variables{"CONTENT_LENGTH=400000"};
  EXPECT_EQ(exchangeWith(call, app, &variables), 0);
  EXPECT_NE(call.record->errorCode, 0);
  EXPECT_EQ(call.record->connection, -1);
  EXPECT_EQ(app.received().size(), 9000u);
}

TEST_F(Exchange, FailureOnceConnectedSendsTheAbortRecord) {
  FakeApplication app({stdoutRecord("A: 1\r\n\r\n") + record(fcgi::kUnknownType, std::string(8, '\0'))});
  HostCall call;
  EXPECT_EQ(exchangeWith(call, app, nullptr), 0);
  EXPECT_EQ(call.record->errorCode, 1);
  uint16_t id = call.record->requestId;
  std::string expectedAbort = {1, 2, static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 0, 0, 0, 0};
  const std::string& received = app.received();
  ASSERT_GE(received.size(), 8u);
  EXPECT_EQ(received.substr(received.size() - 8), expectedAbort);
}

// A loopback port with nothing listening on it.
int closedPort() {
  testing_host::startWinsock();
  win::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  // The port stays zero, so bind lets the system choose a free one and getsockname reads it back.
  // The socket never listens and closes on return, which is why a connection there is refused.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A bind path that is no pool's is connected to as it is, once: whatever refuses, the request
// fails at once with the message, the system's error kept, and no abort.
TEST_F(Exchange, NoApplicationGivesTheMessageAtOnceAndNoRetry) {
  FakeApplication taken(kSimpleAnswer);
  // The pipe's single instance is taken by another client, so the attempt finds it busy.
  win::UniqueFile other(CreateFileA(("\\\\.\\pipe\\FastCGI\\" + taken.bindPath()).c_str(),
                                    GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(other.valid());
  struct Case {
    std::string bindPath;
    int32_t error;
    std::string why;
  } cases[] = {{testing_app::uniqueBindPath("nobody"), ERROR_FILE_NOT_FOUND, ""},
               {"127.0.0.1:" + std::to_string(closedPort()), WSAECONNREFUSED, ""},
               {taken.bindPath(), ERROR_PIPE_BUSY, ""},
               // One line for the failure: the request's, naming the cause.
               {"nosuchhost.invalid:8000", WSAHOST_NOT_FOUND, "; its host is not known"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindPath);
    HostCall call;
    call.reqpb("method", "GET");
    call.reqpb("uri", "/a.fcgi");
    call.reqpb("protocol", "HTTP/1.1");
    call.record->bindPath = c.bindPath.c_str();
    int result = -1;
    auto start = std::chrono::steady_clock::now();
    std::string message = standardErrorOf([&] { result = runExchange(call.record.get()); });
    // A name lookup takes what the resolver takes; the others fail at once.
    if (c.why.empty()) EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(call.record->errorCode, c.error);
    EXPECT_EQ(call.record->connection, -1);
    EXPECT_EQ(fcgitest::logMessages(message), "tid " + std::to_string(GetCurrentThreadId()) + " Could not connect to " +
                                                 c.bindPath +
                                                 ": request \"GET /a.fcgi HTTP/1.1\" failed (connect, 502)" + c.why +
                                                 " [client 127.0.0.9, host -]\n");
  }
  other.reset();
}

// The application answers (403) and closes before it has read the body: the failed write of the
// body does not hide its complete answer.
TEST_F(Exchange, AnEarlyAnswerIsRelayedAfterTheBodyWriteFails) {
  FakeApplication app({stdoutRecord("Status: 403 Forbidden\r\nContent-type: text/plain\r\n\r\nno") + endRequest()});
  // Must be set before the exchange starts, as the application acts on it when the request
  // arrives.
  app.answerEarly = true;
  HostCall call;
  call.reqpb("protocol", "HTTP/1.0");
  giveBody(call, 1 << 20);
  Variables variables{"CONTENT_LENGTH=1048576"};
  EXPECT_EQ(exchangeWith(call, app, &variables), 1);
  EXPECT_EQ(call.record->errorCode, 0);
  // Shows that the body really was cut short. Had all 1048576 bytes been taken, the test would
  // pass without a failed write.
  EXPECT_LT(app.received().size(), size_t{1} << 20);
  EXPECT_EQ(call.finish(REQ_PROCEED),
            "HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain\r\nConnection: close\r\n\r\nno");
}

// The error stream goes to the server's log, line by line under the bind path, and never to the
// client; with StderrToClient it is part of the response, as output.
TEST_F(Exchange, ErrorStreamGoesToTheLogUnlessSentToTheClient) {
  const std::vector<std::string> answer = {stderrRecord("Traceback: password=hunter2\nSecond-") +
                                           stdoutRecord("X-A: 1\r\n\r\npage") + stderrRecord("line\r\n") +
                                           endRequest()};
  struct Case {
    bool toClient;
    std::string client, logged;
  } cases[] = {
      {false, "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nX-A: 1\r\nConnection: close\r\n\r\npage",
       "[B] Traceback: password=hunter2\n[B] Second-line\n"},
      // Error text before the output starts the header block, as it always did: its line joins
      // the first line of the output.
      {true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nTraceback: password=hunter2\r\nSecond-X-A: 1\r\n"
       "Connection: close\r\n\r\npageline\r\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toClient ? "to the client" : "to the log");
    globalSettings.stderrToClient = c.toClient;
    FakeApplication app(answer);
    HostCall call;
    call.reqpb("protocol", "HTTP/1.0");
    int result = 0;
    std::string logged = standardErrorOf([&] { result = exchangeWith(call, app, nullptr); });
    EXPECT_EQ(result, 1);
    std::string expectedLog = c.logged;
    for (size_t at; (at = expectedLog.find("[B]")) != std::string::npos;)
      expectedLog.replace(at, 3, "[" + app.bindPath() + "]");
    EXPECT_EQ(fcgitest::logMessages(logged), expectedLog);
    EXPECT_EQ(call.finish(REQ_PROCEED), c.client);
  }
  globalSettings.stderrToClient = false;
}

struct ResponseCase {
  const char* name;
  std::vector<std::string> answer;
  // The application closes the connection after its last piece, without an end request.
  bool hangUp;
  // The code the host is given: REQ_PROCEED when the exchange returns 1, otherwise REQ_EXIT.
  int result;
  std::string client;  // everything the client received (for the host's own 502: its start)
};

std::vector<ResponseCase> responseCases() {
  std::string big = bodyBytes(65535);
  return {
      {"one record", {stdoutRecord("Content-type: text/plain\r\nStatus: 404 Not Found\r\n\r\nNo such page") + endRequest()}, false,
       REQ_PROCEED, "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\nConnection: close\r\n\r\nNo such page"},
      {"header split across records", {stdoutRecord("X-A: 1\r\n"), stdoutRecord("\r\nbody"), endRequest()}, false, REQ_PROCEED,
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nX-A: 1\r\nConnection: close\r\n\r\nbody"},
      {"stderr first", {stderrRecord("X-Err: e\r\n") + stdoutRecord("X-A: 1\r\n\r\nout") + endRequest()}, false,
       REQ_PROCEED, "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nX-A: 1\r\nConnection: close\r\n\r\nout"},
      {"status and location", {stdoutRecord("Location: /there\r\nStatus: 301\r\n\r\n") + endRequest()}, false, REQ_PROCEED,
       "HTTP/1.1 301 Moved Permanently\r\ncontent-type: text/html\r\nLocation: /there\r\nConnection: close\r\n\r\n"},
      {"location alone", {stdoutRecord("Location: /there\r\n\r\n") + endRequest()}, false, REQ_PROCEED,
       "HTTP/1.1 302 Found\r\ncontent-type: text/html\r\nLocation: /there\r\nConnection: close\r\n\r\n"},
      {"two set-cookie lines", {stdoutRecord("Set-Cookie: a=1\nSet-Cookie: b=2\n\n") + endRequest()}, false, REQ_PROCEED,
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nset-cookie: a=1\r\nset-cookie: b=2\r\nConnection: close\r\n\r\n"},
      {"65535-byte records", {stdoutRecord("A: b\n\n" + big.substr(6), 255), stdoutRecord(big, 1) + endRequest()}, false,
       REQ_PROCEED,
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nA: b\r\nConnection: close\r\n\r\n" + big.substr(6) + big},
      {"a header line of 3 KB", {stdoutRecord("X-Policy: " + std::string(3000, 'p') + "\r\n\r\nok") + endRequest()},
       false, REQ_PROCEED,
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nX-Policy: " + std::string(3000, 'p') +
           "\r\nConnection: close\r\n\r\nok"},
      // Output that is no header block never reaches the client as it is: the host answers 502.
      {"no header block", {stdoutRecord("plain text, no block"), endRequest()}, false, REQ_EXIT,
       "HTTP/1.1 502 Bad Gateway"},
      {"zero byte before the block end", {stdoutRecord(std::string("A: 1\0\n\nx", 8)) + endRequest()}, false, REQ_EXIT,
       "HTTP/1.1 502 Bad Gateway"},
      {"a bad status", {stdoutRecord("Status: abc\r\n\r\nx") + endRequest()}, false, REQ_EXIT,
       "HTTP/1.1 502 Bad Gateway"},
      {"unknown record type", {record(fcgi::kGetValuesResult, "x")}, false, REQ_EXIT, "HTTP/1.1 502 Bad Gateway"},
      {"closed before the end request", {stdoutRecord("A: 1\n\nbody")}, true, REQ_EXIT,
       "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\nA: 1\r\nConnection: close\r\n\r\nbody"},
      {"end request first", {endRequest()}, false, REQ_EXIT, "HTTP/1.1 502 Bad Gateway"},
  };
}

// Output the application has written reaches the client while the application still works on
// the rest: nothing is held back waiting for more records, not even a head without body bytes.
TEST_F(Exchange, OutputReachesTheClientBeforeTheApplicationEnds) {
  struct Case {
    const char* name;
    std::string first;
    const char* seenEarly;
  } cases[] = {
      {"head and body", stdoutRecord("Content-type: text/plain\r\n\r\nfirst part;"), "first part;"},
      {"head alone", stdoutRecord("Content-type: text/plain\r\n\r\n"), "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApplication app({c.first, stdoutRecord("second") + endRequest()});
    HostCall call;
    call.reqpb("protocol", "HTTP/1.0");
    std::string early;
    // Runs in the application between its pieces, while the exchange is busy on the test's thread.
    // The second piece is not written until this returns, so whatever is read here was relayed
    // without it.
    app.afterPiece = [&](size_t piece) {
      if (piece != 0) return;
      // In milliseconds. If the exchange held the output back, recv would give up after 20 seconds
      // and the test would fail instead of hanging.
      DWORD limit = 20000;
      setsockopt(call.sockets.client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
      char buffer[4096];
      // One recv may bring only part of the text, so reading goes on until the awaited part is
      // there.
      for (int n; early.find(c.seenEarly) == std::string::npos &&
                  (n = recv(call.sockets.client, buffer, sizeof buffer, 0)) > 0;)
        early.append(buffer, static_cast<size_t>(n));
    };
    call.record->bindPath = app.bindPath().c_str();
    // Called directly and not through exchangeWith, which would start the call's own reader; that
    // reader would compete with the hook for the same bytes.
    EXPECT_EQ(runExchange(call.record.get()), 1);
    call.record->bindPath = nullptr;
    call.startReadingClient();
    const std::string& rest = call.finish(REQ_PROCEED);
    EXPECT_NE(early.find(c.seenEarly), std::string::npos) << early;
    EXPECT_EQ(early.find("second"), std::string::npos);
    // The two readers split the response between them, so only early and rest together make up the
    // whole.
    EXPECT_NE((early + rest).find("second"), std::string::npos) << early + rest;
  }
}

TEST_F(Exchange, ResponsesReachTheClient) {
  for (const ResponseCase& c : responseCases()) {
    SCOPED_TRACE(c.name);
    FakeApplication app(c.answer, 0, c.hangUp);
    HostCall call;
    call.reqpb("protocol", "HTTP/1.0");
    int result = exchangeWith(call, app, nullptr) == 1 ? REQ_PROCEED : REQ_EXIT;
    EXPECT_EQ(result, c.result);
    const std::string& client = call.finish(result);
    // The text of the host's own 502 page is not this test's concern, so for that case only the
    // start is compared; the others must match in full.
    bool hostAnswered = c.client.rfind("HTTP/1.1 502", 0) == 0;
    EXPECT_EQ(hostAnswered ? client.substr(0, c.client.size()) : client, c.client);
  }
}

}  // namespace
