// Sample applications started the way the module's pool starts them (endpoint as standard input,
// shutdown event, accept mutex, impersonation flag in the environment), spoken to as the web
// server speaks to them.
#include <gtest/gtest.h>

#include <string>

#include "os_win32/transport_state.h"
#include "tests/fcgx/test_peer.h"

namespace {

using peer::ChildOptions;
using peer::PoolChild;
using peer::Response;
using Params = std::vector<std::pair<std::string, std::string>>;

const Params kRaw = {{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "raw"}};

class PoolChildTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OS_LibInit(nullptr), 0); }

  void start(PoolChild* child, ChildOptions options = ChildOptions()) {
    ASSERT_TRUE(peer::startPoolChild(child, options)) << "could not start " << options.program;
  }

  // A good request, answered byte for byte: what every malformed input must leave possible.
  void expectServes(PoolChild& child, const std::string& body = "still here") {
    Response r = peer::exchange(child.bindPath, peer::requestBytes(1, kRaw, body));
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(peer::bodyOf(r), body);
  }
};

TEST_F(PoolChildTest, AnswersOnInheritedPipeAndSocket) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "socket" : "pipe");
    PoolChild child;
    ChildOptions options;
    options.tcp = tcp;
    start(&child, options);
    Response page = peer::exchange(child.bindPath, peer::requestBytes(1, {{"QUERY_STRING", "a=1"}, {"X_Y", "<z>"}}));
    EXPECT_TRUE(page.ended);
    EXPECT_NE(page.out.find("Content-type: text/html\r\n\r\n"), std::string::npos);
    EXPECT_NE(page.out.find("QUERY_STRING=a=1"), std::string::npos);
    EXPECT_NE(page.out.find("X_Y=&lt;z&gt;"), std::string::npos);
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    Response echoed = peer::exchange(child.bindPath, peer::requestBytes(1, kRaw, big));
    EXPECT_TRUE(peer::bodyOf(echoed) == big) << peer::bodyOf(echoed).size() << " bytes came back";
    EXPECT_EQ(echoed.largestContent, 65528u) << "large output goes out in records of the largest size";
    EXPECT_EQ(echoed.protocolStatus, fcgi::kRequestComplete);
    // A request without a body may come without any input record: an application that reads the
    // CONTENT_LENGTH bytes announced reads an empty body and answers.
    Response bodiless = peer::exchange(child.bindPath, peer::beginRecord(1, 1, false) +
                                                           testing_records::paddedRecord(fcgi::kParams, 1, ""));
    EXPECT_TRUE(bodiless.ended);
    EXPECT_NE(bodiless.out.find("Request body (0 bytes)"), std::string::npos);
    Response status = peer::exchange(child.bindPath, peer::requestBytes(1, {{"QUERY_STRING", "raw&exit=7"}}));
    EXPECT_TRUE(status.ended);
    EXPECT_EQ(status.appStatus, 7u);
  }
}

// hello.exe never reads its input: the library reads the rest of it, so that a web server that
// writes the whole body before it reads is answered all the same.
TEST_F(PoolChildTest, UnreadBodyDoesNotBlockTheAnswer) {
  PoolChild child;
  ChildOptions options;
  options.program = "hello.exe";
  start(&child, options);
  for (size_t size : {size_t{0}, size_t{100000}}) {
    Response r = peer::exchange(child.bindPath, peer::requestBytes(1, kRaw, std::string(size, 'b')));
    EXPECT_TRUE(r.ended) << size;
    EXPECT_EQ(peer::bodyOf(r), "Hello, World!\n") << size;
  }
}

TEST_F(PoolChildTest, ProtocolAnswers) {
  PoolChild child;
  start(&child);
  const std::string good = peer::requestBytes(1, kRaw, "body");
  auto pair = [](const char* n, const char* v) { return testing_records::pair(n, v); };

  // FCGI_GET_VALUES, then a request on the same connection.
  Response values = peer::exchange(
      child.bindPath, testing_records::paddedRecord(fcgi::kGetValues, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MPXS_CONNS", "") +
                                                                  pair("FCGI_MAX_REQS", "")) + good);
  ASSERT_EQ(values.managementRecords.size(), 1u);
  EXPECT_EQ(values.managementRecords[0],
            testing_records::paddedRecord(fcgi::kGetValuesResult, 0,
                               pair("FCGI_MAX_CONNS", "1") + pair("FCGI_MPXS_CONNS", "0") + pair("FCGI_MAX_REQS", "1")));
  EXPECT_EQ(peer::bodyOf(values), "body");

  // An unknown record type is answered with FCGI_UNKNOWN_TYPE naming it.
  Response unknown = peer::exchange(child.bindPath, testing_records::paddedRecord(42, 0, "") + good);
  ASSERT_EQ(unknown.managementRecords.size(), 1u);
  EXPECT_EQ(unknown.managementRecords[0], testing_records::paddedRecord(fcgi::kUnknownType, 0, std::string("\x2a\0\0\0\0\0\0\0", 8)));
  EXPECT_TRUE(unknown.ended);

  // An unknown role is refused with FCGI_UNKNOWN_ROLE.
  Response role = peer::exchange(child.bindPath, peer::beginRecord(1, 9, false));
  EXPECT_TRUE(role.ended);
  EXPECT_EQ(role.protocolStatus, fcgi::kUnknownRole);

  // A second request on a busy connection is refused with FCGI_CANT_MPX_CONN; the first is served.
  std::string announced;  // a body is announced, so the first request waits for its input
  announced += testing_records::pair("CONTENT_LENGTH", "4");
  std::string second = peer::beginRecord(1, 1, false) + testing_records::paddedRecord(fcgi::kParams, 1, announced) +
                        testing_records::paddedRecord(fcgi::kParams, 1, "") +
                        peer::beginRecord(2, 1, false) + testing_records::paddedRecord(fcgi::kStdin, 1, "");
  Response mpx = peer::exchange(child.bindPath, second);
  EXPECT_TRUE(mpx.ended);
  EXPECT_EQ(mpx.ends, (std::vector<std::pair<uint16_t, uint8_t>>{{2, fcgi::kCantMpxConn}, {1, fcgi::kRequestComplete}}));

  // An aborted request ends its input; the application still finishes it.
  Response aborted = peer::exchange(child.bindPath, peer::beginRecord(1, 1, false) +
                                                        testing_records::paddedRecord(fcgi::kParams, 1, "") +
                                                        testing_records::paddedRecord(fcgi::kStdin, 1, "part") +
                                                        testing_records::paddedRecord(fcgi::kAbortRequest, 1, ""));
  EXPECT_TRUE(aborted.ended);

  // Filter: the body, then the data stream; authorizer: no input at all.
  Response filter = peer::exchange(child.bindPath, peer::requestBytes(1, kRaw, "in+", fcgi::kRoleFilter, false, "data"));
  EXPECT_EQ(peer::bodyOf(filter), "in+data");
  Response authorizer = peer::exchange(child.bindPath, peer::beginRecord(1, fcgi::kRoleAuthorizer, false) +
                                                           testing_records::paddedRecord(fcgi::kParams, 1, ""));
  EXPECT_TRUE(authorizer.ended);
  EXPECT_NE(authorizer.out.find("Role: Authorizer"), std::string::npos);

  // FCGI_KEEP_CONN: two requests over one connection.
  int fd = peer::connectTo(child.bindPath);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(peer::writeAll(fd, peer::requestBytes(1, kRaw, "kept" + std::to_string(i), fcgi::kRoleResponder, true)));
    Response kept = peer::readResponse(fd);
    EXPECT_TRUE(kept.ended);
    EXPECT_EQ(peer::bodyOf(kept), "kept" + std::to_string(i));
  }
  OS_Close(fd);
}

// Malformed or cut-off input ends that connection only; the application answers the next one.
TEST_F(PoolChildTest, MalformedInputsLeaveTheApplicationServing) {
  PoolChild child;
  start(&child);
  std::string badVersion = peer::beginRecord(1, 1, false);
  badVersion[0] = 9;
  const std::string begun = peer::beginRecord(1, 1, false);
  std::string announced;  // a body is announced, so the request waits for its input
  announced += testing_records::pair("CONTENT_LENGTH", "4");
  struct Case { int line; std::string bytes; bool hangUp; } cases[] = {
      // The application drops these by itself: read until it closes.
      {__LINE__, badVersion, false},
      {__LINE__, testing_records::paddedRecord(fcgi::kBeginRequest, 1, "12345"), false},
      {__LINE__, begun + testing_records::paddedRecord(fcgi::kParams, 1, std::string("\x64\x01" "abc", 5)) +
                     testing_records::paddedRecord(fcgi::kParams, 1, ""), false},
      {__LINE__, begun + testing_records::paddedRecord(fcgi::kParams, 1, std::string("\x80\x00", 2)) +
                     testing_records::paddedRecord(fcgi::kParams, 1, ""), false},
      {__LINE__, testing_records::paddedRecord(fcgi::kGetValues, 0, std::string("\x10\x00" "FCGI", 6)), false},
      {__LINE__, begun + testing_records::paddedRecord(fcgi::kParams, 1, announced) + testing_records::paddedRecord(fcgi::kParams, 1, "") + begun, false},
      {__LINE__, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      // The web server goes away in the middle: a header, a record, a request cut short.
      {__LINE__, std::string("\x01\x01\x00", 3), true},
      {__LINE__, begun + std::string("\x01\x04\x00\x01\x00\x64\x00\x00" "only ten..", 18), true},
      {__LINE__, begun + testing_records::paddedRecord(fcgi::kParams, 1, "") + testing_records::paddedRecord(fcgi::kStdin, 1, "half"), true},
      {__LINE__, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    int fd = peer::connectTo(child.bindPath);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(peer::writeAll(fd, c.bytes));
    if (!c.hangUp) {
      Response r = peer::readResponse(fd);
      EXPECT_TRUE(r.closed);
      EXPECT_FALSE(r.ended);
    }
    OS_Close(fd);
    expectServes(child);
  }
  EXPECT_FALSE(child.endedWithin(0));
}

TEST_F(PoolChildTest, ShutdownEventEndsAnIdleApplication) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "socket" : "pipe");
    PoolChild child;
    ChildOptions options;
    options.tcp = tcp;
    start(&child, options);
    expectServes(child);  // now it waits in the accept
    ULONGLONG before = GetTickCount64();
    SetEvent(child.shutdownEvent.get());
    EXPECT_TRUE(child.endedWithin(10000));
    // The accept looks at the shutdown about once a second.
    EXPECT_LT(GetTickCount64() - before, 4000u);
  }
}

TEST_F(PoolChildTest, AcceptWaitsForTheAcceptMutex) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::UniqueHandle mutex(CreateMutexA(&inherit, TRUE, nullptr));  // held by this thread
  ASSERT_TRUE(mutex.valid());
  PoolChild child;
  ChildOptions options;
  options.tcp = true;
  options.mutex = mutex.get();
  start(&child, options);
  int fd = peer::connectTo(child.bindPath);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(peer::writeAll(fd, peer::requestBytes(1, kRaw, "after the mutex")));
  SOCKET s = static_cast<SOCKET>(transport::DescriptorTable[fd].handle);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval wait{1, 500000};
  EXPECT_EQ(select(0, &readable, nullptr, nullptr, &wait), 0) << "answered while the mutex was held elsewhere";
  ASSERT_TRUE(ReleaseMutex(mutex.get()));
  Response r = peer::readResponse(fd);
  OS_Close(fd);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(peer::bodyOf(r), "after the mutex");
}

TEST_F(PoolChildTest, ImpersonationFollowsTheHandshake) {
  ASSERT_EQ(OS_SetImpersonate(1), 1);  // connections ask for impersonation-level service
  struct Case { const char* flag; const char* expected; } cases[] = {{"1", "impersonating=1"}, {"0", "impersonating=0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    PoolChild child;
    ChildOptions options;
    options.program = "probe_app.exe";
    options.impersonate = c.flag;
    start(&child, options);
    for (int i = 0; i < 2; ++i) {  // the close reverts, so the next accept starts afresh
      Response r = peer::exchange(child.bindPath, peer::requestBytes(1, {}));
      EXPECT_TRUE(r.ended);
      EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
  }
}

TEST_F(PoolChildTest, WebServerAddressesAcceptAndRefuse) {
  struct Case { int line; const char* list; bool served; } cases[] = {
      {__LINE__, nullptr, true},
      {__LINE__, "127.0.0.1", true},
      {__LINE__, "10.0.0.12,127.0.0.1", true},
      {__LINE__, "10.0.0.12;127.0.0.1:10.0.0.1", true},
      {__LINE__, "10.0.0.12,10.0.0.1", false},
      {__LINE__, "127.0.0.10 27.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    PoolChild child;
    ChildOptions options;
    options.tcp = true;
    if (c.list) options.extraEnv.push_back(std::string("FCGI_WEB_SERVER_ADDRS=") + c.list);
    start(&child, options);
    for (int i = 0; i < 2; ++i) {  // a refused peer leaves the accept waiting for the next one
      Response r = peer::exchange(child.bindPath, peer::requestBytes(1, kRaw, "addr"));
      EXPECT_EQ(r.ended, c.served);
      if (c.served) {
        EXPECT_EQ(peer::bodyOf(r), "addr");
      }
    }
    EXPECT_FALSE(child.endedWithin(0));
  }
}

}  // namespace
