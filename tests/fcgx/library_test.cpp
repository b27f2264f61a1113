// What developers of FastCGI applications rely on, against library_app.exe started the way the
// module's pool starts it: the input read to the end of its stream, an abort seen as an error,
// the answer before the rest of the body, the role among the parameters, detached requests,
// fresh request objects, oversized parameters, and the small reader cases.
#include "tests/fcgx/test_peer.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <atomic>
#include <string>
#include <thread>
#include "tests/support/poll_until.h"

namespace {

using peer::ChildOptions;
using peer::PoolChild;
using peer::Response;
using testing_records::pair;
using testing_records::paddedRecord;

// A whole request of the given role whose parameters are exactly `pairs` (no CONTENT_LENGTH is
// added) and whose input is `body` in records of at most 65535 bytes, ended by the empty record.
std::string requestWith(const std::string& pairs, const std::string& body, uint16_t role = fcgi::kRoleResponder) {
  std::string bytes = peer::beginRecord(1, role, false) + paddedRecord(fcgi::kParams, 1, pairs) + paddedRecord(fcgi::kParams, 1, "");
  for (size_t at = 0; at < body.size(); at += 65535) bytes += paddedRecord(fcgi::kStdin, 1, body.substr(at, 65535));
  return bytes + paddedRecord(fcgi::kStdin, 1, "");
}

std::string query(const char* q) { return pair("QUERY_STRING", q); }

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OS_LibInit(nullptr), 0); }

  void start(PoolChild* child, bool tcp = false, const char* mode = nullptr) {
    ChildOptions options;
    options.program = "library_app.exe";
    options.tcp = tcp;
    if (mode) options.extraEnv.push_back(std::string("LIBRARY_APP=") + mode);
    ASSERT_TRUE(peer::startPoolChild(child, options));
  }
  // The one line of an answer, without its line feed.
  static std::string lineOf(const Response& r) {
    std::string body = peer::bodyOf(r);
    return body.empty() ? body : body.substr(0, body.size() - 1);
  }
};

TEST_F(LibraryTest, InputIsReadToTheEndOfItsStreamWhateverContentLengthSays) {
  PoolChild child;
  start(&child);
  std::string body(2000000, 'b');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>(i);
  struct Case { int line; std::string lengthPair; } cases[] = {
      {__LINE__, ""},                                  // a chunked upload: no CONTENT_LENGTH at all
      {__LINE__, pair("CONTENT_LENGTH", "")},
      {__LINE__, pair("CONTENT_LENGTH", "5")},
      {__LINE__, pair("CONTENT_LENGTH", "2000000")},
  };
  for (const auto& c : cases) {
    Response r = peer::exchange(child.bindPath, requestWith(c.lengthPair + query("read"), body));
    EXPECT_TRUE(r.ended) << "line " << c.line;
    EXPECT_EQ(lineOf(r), "read=2000000 error=0 eof=-1") << "line " << c.line;
  }
}

TEST_F(LibraryTest, AnAbortInTheMiddleOfTheBodyIsAnErrorOnTheInput) {
  PoolChild child;
  start(&child);
  Response r = peer::exchange(child.bindPath, peer::beginRecord(1, 1, false) +
                                                  paddedRecord(fcgi::kParams, 1, pair("CONTENT_LENGTH", "100000") + query("read")) +
                                                  paddedRecord(fcgi::kParams, 1, "") + paddedRecord(fcgi::kStdin, 1, "part") +
                                                  paddedRecord(fcgi::kAbortRequest, 1, ""));
  EXPECT_TRUE(r.ended) << "an aborted request is still finished";
  EXPECT_EQ(r.protocolStatus, fcgi::kRequestComplete);
  EXPECT_EQ(lineOf(r).rfind("read=4 error=", 0), 0u) << lineOf(r);
  EXPECT_NE(lineOf(r).rfind("read=4 error=0 ", 0), 0u) << "the abort must not look like the input's end";
}

TEST_F(LibraryTest, SmallReaderCases) {
  PoolChild child;
  start(&child);
  struct Case { int line; std::string request; std::string answer; } cases[] = {
      {__LINE__, requestWith(query("eof-first"), ""), "eof-before-read=0 read=0 error=0 eof=-1"},
      {__LINE__, requestWith(query("eof-first"), "abc"), "eof-before-read=0 read=3 error=0 eof=-1"},
      {__LINE__, peer::beginRecord(1, fcgi::kRoleAuthorizer, false) + paddedRecord(fcgi::kParams, 1, query("eof-first")) +
                     paddedRecord(fcgi::kParams, 1, ""),
       "eof-before-read=0 read=0 error=0 eof=-1"},
      {__LINE__, requestWith(query("line1"), "text\n"), "line1=empty"},
      {__LINE__, requestWith(query("role"), ""), "role=RESPONDER"},
      {__LINE__, peer::beginRecord(1, fcgi::kRoleAuthorizer, false) + paddedRecord(fcgi::kParams, 1, query("role")) +
                     paddedRecord(fcgi::kParams, 1, ""),
       "role=AUTHORIZER"},
      {__LINE__, requestWith(query("role"), "", fcgi::kRoleFilter) + paddedRecord(fcgi::kData, 1, ""), "role=FILTER"},
  };
  for (const auto& c : cases) {
    Response r = peer::exchange(child.bindPath, c.request);
    EXPECT_TRUE(r.ended) << "line " << c.line;
    EXPECT_EQ(lineOf(r), c.answer) << "line " << c.line;
  }
}

// The application answers before it has read the body; the web server holds the rest of the body
// back until the answer has come (or a generous bound has passed), then sends it.
TEST_F(LibraryTest, TheAnswerLeavesBeforeTheRestOfTheBodyIsRead) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "socket" : "pipe");
    PoolChild child;
    start(&child, tcp);
    int fd = peer::connectTo(child.bindPath);
    ASSERT_GE(fd, 0);
    const std::string rest(200000, 'r');
    ASSERT_TRUE(peer::writeAll(fd, peer::beginRecord(1, 1, false) +
                                       paddedRecord(fcgi::kParams, 1, pair("CONTENT_LENGTH", "200004") + query("early")) +
                                       paddedRecord(fcgi::kParams, 1, "") + paddedRecord(fcgi::kStdin, 1, "head")));
    std::atomic<bool> answered{false};
    Response r;
    std::thread reader([&] {
      r = peer::readResponse(fd);
      answered = true;
    });
    const bool answeredFirst = fcgitest::pollUntil([&] { return answered.load(); }, fcgitest::kGenerousWaitMs);
    std::string tail;
    for (size_t at = 0; at < rest.size(); at += 8184) tail += paddedRecord(fcgi::kStdin, 1, rest.substr(at, 8184));
    peer::writeAll(fd, tail + paddedRecord(fcgi::kStdin, 1, ""));
    reader.join();
    OS_Close(fd);
    EXPECT_TRUE(answeredFirst) << "the answer waited for the rest of the body";
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(lineOf(r), "early");
    Response next = peer::exchange(child.bindPath, requestWith(query("read"), "after"));
    EXPECT_EQ(lineOf(next), "read=5 error=0 eof=-1");
  }
}

TEST_F(LibraryTest, ParametersOverOneMebibyteAreAnsweredNotDropped) {
  PoolChild child;
  start(&child);
  std::string bytes = peer::beginRecord(1, 1, false);
  const std::string big = pair("HTTP_COOKIE", std::string(60000, 'c'));
  for (int i = 0; i < 20; ++i) bytes += paddedRecord(fcgi::kParams, 1, big);
  bytes += paddedRecord(fcgi::kParams, 1, "") + paddedRecord(fcgi::kStdin, 1, "body") + paddedRecord(fcgi::kStdin, 1, "");
  Response r = peer::exchange(child.bindPath, bytes);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.protocolStatus, fcgi::kRequestComplete);
  EXPECT_EQ(r.appStatus, 1u);
  EXPECT_EQ(r.out.rfind("Status: 500 ", 0), 0u) << r.out;
  Response next = peer::exchange(child.bindPath, requestWith(query("read"), "next"));
  EXPECT_EQ(lineOf(next), "read=4 error=0 eof=-1");
}

// The first request sleeps in its own thread; the second, sent after it, is answered meanwhile
// on a socket, and after it on a pipe (whose one instance carries one connection at a time).
TEST_F(LibraryTest, ADetachedRequestIsAnsweredWhileTheLoopAcceptsTheNext) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "socket" : "pipe");
    PoolChild child;
    start(&child, tcp, "detach");
    int slow = peer::connectTo(child.bindPath);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(peer::writeAll(slow, requestWith(query("sleep=1500"), "")));
    Response quick;
    std::thread other([&] { quick = peer::exchange(child.bindPath, requestWith(query("read"), "quick")); });
    Response slept = peer::readResponse(slow);
    OS_Close(slow);
    other.join();
    EXPECT_TRUE(slept.ended);
    EXPECT_EQ(lineOf(slept), "slept");
    EXPECT_TRUE(quick.ended);
    EXPECT_EQ(lineOf(quick), "read=5 error=0 eof=-1");
    EXPECT_FALSE(child.endedWithin(0));
  }
}

size_t privateBytes(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(process, &counters, sizeof counters);
  return counters.PagefileUsage;
}

// memory_app.exe (bench/) with a new FCGX_Request on the heap for every request. A leak of the
// request's state (about 80 KB a request) shows as tens of megabytes here; the bound is far above
// what the heap's own variation gives.
TEST_F(LibraryTest, AFreshRequestObjectForEveryRequestLeavesNothingBehind) {
  PoolChild child;
  ChildOptions options;
  options.program = "memory_app.exe";
  options.tcp = true;
  options.extraEnv.push_back("MEMORY_APP=heap");
  ASSERT_TRUE(peer::startPoolChild(&child, options));
  const std::string request = requestWith(query("x"), "x");
  auto serve = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Response r = peer::exchange(child.bindPath, request);
      if (!r.ended) return false;
    }
    return true;
  };
  ASSERT_TRUE(serve(200));
  const size_t before = privateBytes(child.process.get().hProcess);
  ASSERT_TRUE(serve(1000));
  const size_t after = privateBytes(child.process.get().hProcess);
  EXPECT_LT(after, before + 16 * 1048576) << before << " -> " << after;
}

// What the web server is told the program serves at once: the number it set, else its one
// accept loop's 1 (a set 0 or less goes back to counting).
TEST_F(LibraryTest, MaxConnsIsWhatTheProgramSetsElseItsAcceptLoops) {
  struct Case { const char* set; const char* answered; } cases[] = {{nullptr, "1"}, {"6", "6"}, {"0", "1"}, {"-3", "1"}};
  for (const auto& c : cases) {
    PoolChild child;
    ChildOptions options;
    options.program = "library_app.exe";
    options.tcp = true;
    if (c.set) options.extraEnv.push_back(std::string("LIBRARY_APP_MAX_CONNS=") + c.set);
    ASSERT_TRUE(peer::startPoolChild(&child, options));
    Response values = peer::exchange(
        child.bindPath, paddedRecord(fcgi::kGetValues, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "")) +
                            requestWith(query("role"), ""));
    ASSERT_EQ(values.managementRecords.size(), 1u) << (c.set ? c.set : "unset");
    EXPECT_EQ(values.managementRecords[0],
              paddedRecord(fcgi::kGetValuesResult, 0, pair("FCGI_MAX_CONNS", c.answered) + pair("FCGI_MAX_REQS", c.answered)))
        << (c.set ? c.set : "unset");
    EXPECT_TRUE(values.ended);
  }
}

TEST_F(LibraryTest, IsCgiAfterOpenSocketTellsWhetherAnEndpointWasOpened) {
  const std::string inUse = ":" + std::to_string(peer::freeTcpPort());
  int held = OS_CreateLocalIpcFd(inUse.c_str(), 5, 0);
  ASSERT_GT(held, 0);
  struct Case { int line; std::string bindPath; DWORD exitCode; } cases[] = {
      {__LINE__, ":" + std::to_string(peer::freeTcpPort()), 10},   // FCGX_IsCGI() is 0: a FastCGI server
      {__LINE__, inUse, 11},                                       // the open failed: still CGI
  };
  for (const auto& c : cases) {
    std::string commandLine = "\"" + peer::binDir() + "library_app.exe\" --is-cgi-after-open " + c.bindPath;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    win::UniqueProcessInfo process;
    ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               process.put()));
    ASSERT_EQ(WaitForSingleObject(process.get().hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process.get().hProcess, &code);
    EXPECT_EQ(code, c.exitCode) << "line " << c.line;
  }
  OS_Close(held);
}

}  // namespace
