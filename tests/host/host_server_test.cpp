// nshttpd end to end over real sockets, with the probe module (probe_module.cpp) in its place.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using fcgitest::HostServer;
using fcgitest::HttpConnection;
using fcgitest::HttpResponse;

// The probe's report: one "name=value" per line.
std::map<std::string, std::string> parseReport(const std::string& body) {
  // Splits each line at its first '=', so "reqpb.query=x=1&y=%41" gives the value "x=1&y=%41". A
  // line without '=' is skipped, a repeated name keeps its last value, and the last line needs no
  // line feed. Looking up a name that was not reported gives an empty text.
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return fields;
}

// The module sees its paths with forward slashes, so the expected folder is brought to the same
// form before the comparison.
std::string forwardSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Starts a server of its own for each test, so a test may stop it or wear out its connections
// without touching the next one.
class ProbeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests of path and path-info depend on this layout: two files that can end a path, and a
    // folder without a file in it.
    ASSERT_TRUE(docroot_.write("app.fcgi", "script"));
    ASSERT_TRUE(docroot_.write("dir/x.fcgi", "script"));
    ASSERT_TRUE(docroot_.makeDir("sub"));
    fcgitest::HostOptions options;
    options.docroot = docroot_.path();
    options.module = fcgitest::programFolder() + "\\nsapi_probe.dll";
    // Several tests depend on these numbers: the body limit is worked out from 2 s, unfinished
    // heads are cut after 1 s, and the barrier test needs exactly four workers.
    options.extraArgs = {"--service", "ProbeService", "--authtrans", "ProbeAuthTrans", "--timeout", "2", "--head-timeout", "1",
                         "--threads", "4"};
    server_ = std::make_unique<HostServer>(options);
    ASSERT_TRUE(server_->ok()) << server_->error() << server_->stderrText();
  }

  int port() const { return server_->port(); }
  std::string root() const { return forwardSlashes(docroot_.path()); }

  // The server still answers a plain request on a fresh connection.
  void expectServing() {
    // A fresh connection shows that the server as a whole survived, whatever became of the
    // connections used before.
    HttpResponse r = fcgitest::httpExchange(port(), fcgitest::getRequest("/", "X-Action: length\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
  }

  // Declared before the server, so it is destroyed after it: the folder must outlast the process
  // that serves from it.
  fcgitest::TempDir docroot_;
  std::unique_ptr<HostServer> server_;
};

TEST_F(ProbeHost, BadRequestsGetTheirStatusAndTheServerKeepsServing) {
  // Rows of note: 400001 is hexadecimal, 4194305 bytes or one more than 4 MiB, and is refused from
  // the chunk's size line alone. The field of 20000 bytes comes in a finished head and the 17000
  // bytes in an unfinished one, and both are too large. In /sub/%2e%2e/%2e%2e/secret the decoded
  // dots climb two levels from a depth of one, which leaves the root. A head that stops halfway
  // gets 408, while a body that stops halfway gets no reply.
  struct Case {
    // Names the failing row in messages, since all rows share the same checks.
    int line;
    std::string request;
    int status;  // 0: the connection ends without a reply
  } cases[] = {
      {__LINE__, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {__LINE__, "GET / HTTP/1.0\r\n\r\n", 200},
      {__LINE__, "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 200},
      {__LINE__, "GET / HTTP/1.1\r\n\r\n", 400},  // an HTTP/1.1 request names its site
      {__LINE__, "GARBAGE\r\n\r\n", 400},
      {__LINE__, "GET /\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1 extra\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/2.0\r\n\r\n", 505},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n folded\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(17000, 'a'), 431},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n", 413},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0},  // stops: too slow
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {__LINE__, "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
      {__LINE__, "GET /../secret HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET /sub/%2e%2e/%2e%2e/secret HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET /a%5c..%5cb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {__LINE__, "GET / HTTP/1.1\r\nHost: x\r\n", 408},  // stops sending: timed out
      {__LINE__, "", 0},                                  // sends nothing at all
  };
  for (const Case& c : cases) {
    // A refused request costs its connection, so each row opens a new one.
    HttpConnection connection(port());
    ASSERT_TRUE(connection.connected());
    // The empty row sends nothing and waits for the server's time-out to end the connection.
    if (!c.request.empty()) {
      ASSERT_TRUE(connection.send(c.request)) << "line " << c.line;
    }
    HttpResponse r;
    // The result is not checked because some rows expect no reply; the status then has to remain
    // 0.
    connection.readResponse(r);
    EXPECT_EQ(r.status, c.status) << "line " << c.line << "\n" << r.raw;
    // After a refused request the server cannot tell where the next one would begin, so it must
    // close rather than read on.
    if (c.status != 200) {
      EXPECT_TRUE(connection.closedByPeer()) << "line " << c.line;
    }
  }
  expectServing();
}

TEST_F(ProbeHost, ModuleSeesTheRequestAsTheHostParsedIt) {
  HttpConnection connection(port());
  // The repeated fields differ in case and stand apart from each other, and one has a space after
  // its value: the joined values below show that names match in any case and values are trimmed.
  ASSERT_TRUE(connection.send(
      "POST /app.fcgi/extra/more%20info?x=1&y=%41 HTTP/1.1\r\n"
      "Host: localhost\r\nX-Multi: one\r\nCookie: a=1\r\nx-multi: two \r\ncookie: b=2\r\n"
      "Content-Type: text/plain\r\nX-Empty:\r\nContent-Length: 11\r\n\r\nhello world"));
  HttpResponse r;
  ASSERT_TRUE(connection.readResponse(r)) << r.raw;
  ASSERT_EQ(r.status, 200) << r.raw;
  auto report = parseReport(r.body);
  EXPECT_EQ(report["reqpb.method"], "POST");
  // The uri stays encoded and loses its query, while vars.path-info further down is decoded: %20
  // becomes a space there.
  EXPECT_EQ(report["reqpb.uri"], "/app.fcgi/extra/more%20info");
  EXPECT_EQ(report["reqpb.protocol"], "HTTP/1.1");
  EXPECT_EQ(report["reqpb.query"], "x=1&y=%41");
  EXPECT_EQ(report["reqpb.clf-request"], "POST /app.fcgi/extra/more%20info?x=1&y=%41 HTTP/1.1");
  EXPECT_EQ(report["headers.host"], "localhost");
  EXPECT_EQ(report["headers.x-multi"], "one, two");
  // Cookies are joined with a semicolon, other repeated fields with a comma.
  EXPECT_EQ(report["headers.cookie"], "a=1; b=2");
  EXPECT_EQ(report["headers.content-length"], "11");
  EXPECT_EQ(report["headers.content-type"], "text/plain");
  EXPECT_EQ(report["headers.x-empty"], "");
  // The path ends at the file that exists, app.fcgi, and what follows it becomes the path-info.
  EXPECT_EQ(report["vars.path"], root() + "/app.fcgi");
  EXPECT_EQ(report["vars.path-info"], "/extra/more info");
  EXPECT_EQ(report["vars.auth-user"], "probe-user");
  EXPECT_EQ(report["client.ip"], "127.0.0.1");
  EXPECT_EQ(report["inbuf.pos"], "0");
  EXPECT_EQ(report["body"], "hello world");
  // How many body bytes arrive together with the head depends on timing, so the split between
  // buffer and socket is free and just the sum is fixed.
  EXPECT_EQ(std::stoi(report["inbuf.cursize"]) + std::stoi(report["body.from-socket"]), 11);
  // Unlike vars.path, the translation keeps the path-info, in its decoded form.
  EXPECT_EQ(report["translate"], root() + "/app.fcgi/extra/more info");
  EXPECT_EQ(report["dns"], "(null)");
  EXPECT_EQ(report["conf.port"], std::to_string(port()));
  EXPECT_EQ(report["conf.security"], "0");
  EXPECT_EQ(report["conf.hostname"], "localhost");
  EXPECT_EQ(report["version"], "nshttpd/1.0");
  EXPECT_EQ(report["url"], "http://localhost:" + std::to_string(port()));
}

TEST_F(ProbeHost, PathAndPathInfoFollowTheFiles) {
  // The path is cut after the first part that is a file. For /dir/x.fcgi/a/b? that leaves "/a/b"
  // as path-info and an empty query, since the question mark is there with nothing after it. Under
  // /sub no file is found, so the whole path stays and path-info is absent, which differs from
  // empty.
  struct Case {
    int line;
    const char* target;
    std::string path;
    const char* pathInfo;
    const char* query;
  } cases[] = {
      {__LINE__, "/dir/x.fcgi", "/dir/x.fcgi", "(absent)", "(absent)"},
      {__LINE__, "/dir/x.fcgi/", "/dir/x.fcgi", "/", "(absent)"},
      {__LINE__, "/dir/x.fcgi/a/b?", "/dir/x.fcgi", "/a/b", ""},
      {__LINE__, "/sub/missing.fcgi/a", "/sub/missing.fcgi/a", "(absent)", "(absent)"},
      {__LINE__, "/", "/", "(absent)", "(absent)"},
  };
  // All rows share one connection, so each reply must also leave it ready for the next request.
  HttpConnection connection(port());
  for (const Case& c : cases) {
    ASSERT_TRUE(connection.send(fcgitest::getRequest(c.target)));
    HttpResponse r;
    ASSERT_TRUE(connection.readResponse(r)) << "line " << c.line;
    auto report = parseReport(r.body);
    EXPECT_EQ(report["vars.path"], root() + c.path) << "line " << c.line;
    EXPECT_EQ(report["vars.path-info"], c.pathInfo) << "line " << c.line;
    EXPECT_EQ(report["reqpb.query"], c.query) << "line " << c.line;
  }
}

TEST_F(ProbeHost, BodyAfterContinueComesThroughNetRead) {
  HttpConnection connection(port());
  ASSERT_TRUE(connection.send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"));
  HttpResponse interim;
  // The body is held back until the 100 has arrived. No byte of it can then come in with the head,
  // which is what makes the exact counts below certain: 0 in the buffer and 9 from the socket.
  ASSERT_TRUE(connection.readResponse(interim));
  EXPECT_EQ(interim.status, 100);
  // Two sends, so the module's read has to cope with a body that may come in pieces.
  ASSERT_TRUE(connection.send("body"));
  ASSERT_TRUE(connection.send(" text"));
  HttpResponse r;
  ASSERT_TRUE(connection.readResponse(r));
  auto report = parseReport(r.body);
  EXPECT_EQ(report["body"], "body text");
  EXPECT_EQ(report["inbuf.cursize"], "0");
  EXPECT_EQ(report["body.from-socket"], "9");
}

// The module sees a chunked body as one with a length: decoded whole in its input buffer, the
// coding gone from the headers; the request after it keeps its own bytes.
TEST_F(ProbeHost, AChunkedBodyReachesTheModuleDecodedWithItsLength) {
  HttpConnection connection(port());
  // Just the head goes out; the chunks wait for the interim reply.
  ASSERT_TRUE(connection.send("POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"));
  HttpResponse interim;
  ASSERT_TRUE(connection.readResponse(interim));
  EXPECT_EQ(interim.status, 100);
  // The text after the semicolon is a chunk extension and must not end up in the body.
  ASSERT_TRUE(connection.send("5;name=value\r\nhello\r\n"));
  // The chunks of 5 and 6 bytes make 11. The trailer field is read and dropped, and the next
  // request follows in the same send, so the decoder must stop exactly after the blank line that
  // ends the trailer.
  ASSERT_TRUE(connection.send("6\r\n world\r\n0\r\nTrailer: dropped\r\n\r\n" + fcgitest::getRequest("/b")));
  HttpResponse r;
  ASSERT_TRUE(connection.readResponse(r));
  auto report = parseReport(r.body);
  EXPECT_EQ(report["body"], "hello world");
  EXPECT_EQ(report["headers.content-length"], "11");
  EXPECT_EQ(report["headers.transfer-encoding"], "(absent)");
  // The whole decoded body lies in the buffer, so the module has nothing to fetch from the socket.
  EXPECT_EQ(report["inbuf.cursize"], "11");
  HttpResponse next;
  ASSERT_TRUE(connection.readResponse(next));
  EXPECT_EQ(parseReport(next.body)["reqpb.uri"], "/b");
}

TEST_F(ProbeHost, PipelinedRequestsKeepTheirBoundaries) {
  HttpConnection connection(port());
  // Four requests in one send. "one" is followed at once by the next POST, so Content-Length alone
  // marks the boundary.
  ASSERT_TRUE(connection.send(
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nonePOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"
      "twooo" + fcgitest::getRequest("/c", "X-Action: unread\r\n") + fcgitest::getRequest("/d")));
  const char* expected[][2] = {{"/a", "one"}, {"/b", "twooo"}};
  for (auto& [uri, body] : expected) {
    HttpResponse r;
    ASSERT_TRUE(connection.readResponse(r));
    auto report = parseReport(r.body);
    EXPECT_EQ(report["reqpb.uri"], uri);
    EXPECT_EQ(report["body"], body);
    // The buffer shows the module its own body and no more, although the bytes of later requests
    // may already have been received.
    EXPECT_EQ(report["inbuf.cursize"], std::to_string(std::strlen(body)));
  }
  // The third request asks the probe for its "unread" answer; the one after it must still be found
  // at its proper start.
  HttpResponse unread, last;
  ASSERT_TRUE(connection.readResponse(unread));
  EXPECT_EQ(unread.body, "ok");
  ASSERT_TRUE(connection.readResponse(last));
  EXPECT_EQ(parseReport(last.body)["reqpb.uri"], "/d");
}

TEST_F(ProbeHost, ResponsesAreFramedAsTheModuleAndTheClientAllow) {
  // A response whose length is unknown is sent in chunks to an HTTP/1.1 client. An HTTP/1.0 client
  // does not know chunks, so there the end of the connection marks the end of the body, even if it
  // asked for keep-alive. Statuses 0 and 700 become 502 but keep the module's body, while a
  // failure before any output gets the host's own. An unread body of 5 bytes leaves the connection
  // usable; one of 2000000 bytes that is not sent makes the server close.
  struct Case {
    int line;
    std::string request;
    bool head;
    int status;
    const char* body;
    bool chunked;
    bool kept;  // the connection carries the next request
  } cases[] = {
      {__LINE__, fcgitest::getRequest("/", "X-Action: length\r\n"), false, 200, "hello", false, true},
      {__LINE__, fcgitest::getRequest("/", "X-Action: chunked\r\n"), false, 200, "hello chunked world", true, true},
      {__LINE__, fcgitest::getRequest("/", "X-Action: overlong\r\n"), false, 200, "abc", false, true},
      {__LINE__, fcgitest::getRequest("/", "X-Action: status\r\nX-Status: 700\r\n"), false, 502, "x", false, true},
      {__LINE__, fcgitest::getRequest("/", "X-Action: status\r\nX-Status: 0\r\n"), false, 502, "x", false, true},
      {__LINE__, fcgitest::getRequest("/", "X-Action: status\r\nX-Status: 404\r\n"), false, 404, "x", false, true},
      {__LINE__, fcgitest::getRequest("/", "X-Action: fail-before\r\n"), false, 502, "502 Bad Gateway\n", false, true},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nX-Action: unread\r\nContent-Length: 5\r\n\r\nabcde", false, 200, "ok", false, true},
      {__LINE__, "POST / HTTP/1.1\r\nHost: h\r\nX-Action: unread\r\nContent-Length: 2000000\r\n\r\n", false, 200, "ok", false, false},
      {__LINE__, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", true, 200, "", false, true},
      {__LINE__, "HEAD / HTTP/1.1\r\nHost: h\r\nX-Action: chunked\r\n\r\n", true, 200, "", false, true},
      {__LINE__, "GET / HTTP/1.0\r\nConnection: keep-alive\r\nX-Action: length\r\n\r\n", false, 200, "hello", false, true},
      {__LINE__, "GET / HTTP/1.0\r\nConnection: keep-alive\r\nX-Action: chunked\r\n\r\n", false, 200,
       "hello chunked world", false, false},
      {__LINE__, "GET / HTTP/1.0\r\nX-Action: length\r\n\r\n", false, 200, "hello", false, false},
      {__LINE__, fcgitest::getRequest("/", "Connection: close\r\nX-Action: length\r\n"), false, 200, "hello", false, false},
      {__LINE__, fcgitest::getRequest("/", "X-Action: fail-after\r\n"), false, 200, "partial", true, false},
  };
  for (const Case& c : cases) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.request));
    HttpResponse r;
    // The reader must know of a HEAD request: its reply may announce a length or a coding, but no
    // body follows.
    bool complete = connection.readResponse(r, c.head);
    EXPECT_EQ(r.status, c.status) << "line " << c.line << "\n" << r.raw;
    EXPECT_EQ(r.body, c.body) << "line " << c.line;
    EXPECT_EQ(r.chunked, c.chunked) << "line " << c.line;
    // The result is checked just for kept connections, because in the last row the module fails
    // after part of its output and the chunked body is broken off.
    if (c.kept) {
      EXPECT_TRUE(complete) << "line " << c.line;
      // A second request proves more than an open socket: leftover bytes from the first exchange
      // would spoil its reply.
      ASSERT_TRUE(connection.send(fcgitest::getRequest("/", "X-Action: length\r\n")));
      HttpResponse next;
      EXPECT_TRUE(connection.readResponse(next)) << "line " << c.line;
      EXPECT_EQ(next.body, "hello") << "line " << c.line;
    } else {
      EXPECT_TRUE(connection.closedByPeer()) << "line " << c.line;
    }
  }
}

TEST_F(ProbeHost, HeaderFieldsOfTheModuleGoOutInOrderWithoutSplitting) {
  HttpResponse r = fcgitest::httpExchange(port(), fcgitest::getRequest("/", "X-Action: cookies\r\n"));
  EXPECT_EQ(r.status, 200);
  // Set-Cookie fields must stay separate and in order, since cookies cannot be joined into one
  // field as other repeated fields can.
  EXPECT_EQ(r.headerValues("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // A null pointer means the reply has no such field. Neither name may appear on a header line of
  // its own.
  EXPECT_EQ(r.header("x-split"), nullptr);
  EXPECT_EQ(r.header("injected"), nullptr);
  EXPECT_EQ(*r.header("content-length"), "0");

  // 299 has no standard reason text, so "Fine Enough" can reach the client just by coming from the
  // module.
  HttpResponse reasoned = fcgitest::httpExchange(
      port(), fcgitest::getRequest("/", "X-Action: status\r\nX-Status: 299\r\nX-Reason: Fine Enough\r\n"));
  EXPECT_EQ(reasoned.status, 299);
  EXPECT_EQ(reasoned.reason, "Fine Enough");
}

TEST_F(ProbeHost, OutputWithoutAStartGoesOutRawAndEndsTheConnection) {
  // The probe either writes its bytes without starting a response or writes nothing. The host adds
  // no header of its own in either case, and as nothing marks the end of such output, it has to
  // close the connection.
  for (const char* action : {"raw", "silent"}) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(fcgitest::getRequest("/", std::string("X-Action: ") + action + "\r\n")));
    EXPECT_EQ(connection.readUntilClosed(), std::string(action) == "raw" ? "HTTP/1.0 299 Raw\r\n\r\nraw body" : "")
        << action;
    EXPECT_TRUE(connection.closedByPeer()) << action;
  }
  expectServing();
}

TEST_F(ProbeHost, RefusingAuthTransSkipsTheServiceFunction) {
  // The request also asks for the answer "hello", so the host's 502 body shows that the Service
  // function did not run.
  HttpResponse r = fcgitest::httpExchange(port(), fcgitest::getRequest("/", "X-Auth: deny\r\nX-Action: length\r\n"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "502 Bad Gateway\n");
}

TEST_F(ProbeHost, WorkersCallTheServiceFunctionConcurrently) {
  // The count must match --threads in SetUp and X-Count in the request: with fewer workers the
  // barrier could not fill.
  constexpr int kClients = 4;  // the server runs with four workers
  // Sized beforehand, so each thread writes to its own element and no lock is needed; the elements
  // are read after the joins.
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      answers[i] = fcgitest::httpExchange(port(), fcgitest::getRequest("/", "X-Action: barrier\r\nX-Count: 4\r\n")).body;
    });
  for (std::thread& t : clients) t.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "together");
}

// The server runs with --timeout 2: a body must arrive within 2 s plus 1 s for every 16 KiB.
TEST_F(ProbeHost, ABodyMustArriveWithinItsTimeLimit) {
  // The limit counts started blocks of 16 KiB. 100 bytes are one block, so 2 + 1 = 3 s; 160 KiB
  // are ten blocks, so 2 + 10 = 12 s. The second row sends 16 pieces of 10 KiB, one each 250 ms,
  // which takes about 4 s.
  struct Case {
    int line;
    size_t length;
    size_t piece;  // sent every 250 ms
    bool whole;    // the module reads all of it, and the connection is kept
  } cases[] = {
      {__LINE__, 100, 1, false},            // 25 s of trickle; its limit is 3 s
      {__LINE__, 160 * 1024, 10240, true},  // 4 s, past the time-out yet within its 12 s
  };
  for (const Case& c : cases) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: h\r\nX-Action: body-size\r\nContent-Length: " +
                                std::to_string(c.length) + "\r\n\r\n"));
    // Shared between this thread, which sets it, and the sender, which reads it before each piece.
    std::atomic<bool> answered{false};
    // The body is sent from a second thread because in the first row the reply comes while the
    // body is still trickling.
    std::thread sender([&] {
      std::string piece(c.piece, 'b');
      // Stops when the body is complete, when the reply is in, or when the connection no longer
      // takes data.
      for (size_t sent = 0; sent < c.length && !answered && connection.send(piece); sent += c.piece)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });
    HttpResponse r;
    bool complete = connection.readResponse(r);
    // Set before the join, so that the sender leaves at its next check instead of sending the
    // rest.
    answered = true;
    sender.join();
    // Checked after the join: an ASSERT returns from the test, and destroying a thread that is
    // still joinable ends the whole program.
    ASSERT_TRUE(complete) << "line " << c.line << "\n" << r.raw;
    if (c.whole) {
      // The probe answers "received=N last=M"; the part before the space is the count.
      EXPECT_EQ(r.body.substr(0, r.body.find(' ')), "received=" + std::to_string(c.length)) << "line " << c.line;
      ASSERT_TRUE(connection.send(fcgitest::getRequest("/", "X-Action: length\r\n")));
      HttpResponse next;
      EXPECT_TRUE(connection.readResponse(next)) << "line " << c.line;
      EXPECT_EQ(next.body, "hello") << "line " << c.line;
    } else {
      // From the space on, the answer gives the result of the module's last read: -1, a failure,
      // so a body cut off by the limit does not look complete.
      EXPECT_EQ(r.body.substr(r.body.find(' ')), " last=-1") << "line " << c.line << ": " << r.body;
      EXPECT_LT(std::stoul(r.body.substr(r.body.find('=') + 1)), c.length) << "line " << c.line << ": " << r.body;
      EXPECT_TRUE(connection.closedByPeer()) << "line " << c.line;
    }
  }
  expectServing();
}

TEST_F(ProbeHost, EndOfStandardInputEndsTheServerAndUnloadsTheModule) {
  expectServing();
  // stop() returns the server's exit status; 0 means that it ended in the regular way.
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_FALSE(server_->running());
  // The probe writes this line to standard error as it is unloaded, so the text shows that the
  // module got its chance to clean up.
  EXPECT_NE(server_->stderrText().find("probe: unloaded at process end"), std::string::npos) << server_->stderrText();
}

// Ends a process the probe started, by its id, when the test is done with it.
struct ProcessGuard {
  DWORD pid;
  ~ProcessGuard() {
    // SYNCHRONIZE is needed for the wait, PROCESS_TERMINATE for the ending. If the process cannot
    // be opened, for example because it has gone, there is nothing left to do.
    win::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) return;
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 10000);
  }
};

// Tries to listen on the loopback port without asking for address reuse, so another listening
// socket there makes it fail. The probe socket is closed again on return.
bool portIsFree(int port) {
  win::UniqueSocket probe(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(probe.get(), 1) == 0;
}

TEST_F(ProbeHost, ProcessesStartedByTheModuleDoNotHoldTheServersPort) {
  HttpResponse r = fcgitest::httpExchange(port(), fcgitest::getRequest("/", "X-Action: spawn\r\n"));
  ASSERT_EQ(r.status, 200);
  // The body is the id of the process the module started. The guard comes before the checks that
  // follow, so the process is ended however the test leaves.
  ProcessGuard child{static_cast<DWORD>(std::stoul(r.body))};
  ASSERT_NE(child.pid, 0u);
  // Read while the server is still running, since the port is needed after it has stopped.
  int serverPort = port();
  EXPECT_EQ(server_->stop(), 0);
  // The child is still alive here. Had it inherited the listening socket, the port would stay
  // taken although the server is gone.
  EXPECT_TRUE(portIsFree(serverPort));
}

// The given arguments follow the common ones. No AuthTrans function is named, so requests to these
// servers go without that step.
fcgitest::HostOptions probeServerOptions(const fcgitest::TempDir& docroot, std::vector<std::string> args) {
  fcgitest::HostOptions options;
  options.docroot = docroot.path();
  options.module = fcgitest::programFolder() + "\\nsapi_probe.dll";
  options.extraArgs = {"--service", "ProbeService"};
  options.extraArgs.insert(options.extraArgs.end(), args.begin(), args.end());
  return options;
}

// Before, every connection held a worker until its next request or its time-out: 16 idle
// connections kept a server of 16 workers from answering anyone for the whole time-out.
TEST(HostIdle, ThirtyTwoIdleConnectionsLeaveEveryWorkerFree) {
  fcgitest::TempDir docroot;
  HostServer server(probeServerOptions(docroot, {"--threads", "16", "--timeout", "60"}));
  ASSERT_TRUE(server.ok()) << server.error() << server.stderrText();
  // The vectors hold the connections open until the test ends; dropping one would close it and
  // weaken the load.
  std::vector<std::unique_ptr<HttpConnection>> kept, silent;
  for (int i = 0; i < 16; ++i) {  // kept alive after a request, waiting for the next
    kept.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(kept.back()->send(fcgitest::getRequest("/", "X-Action: length\r\n")));
    // Reading the whole reply puts the connection into its idle state before the next one is
    // opened.
    HttpResponse r;
    ASSERT_TRUE(kept.back()->readResponse(r)) << i;
  }
  for (int i = 0; i < 16; ++i) {  // never sent a byte
    silent.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(silent.back()->connected());
  }

  // Well within the 60 s a worker held by an idle connection would be gone for.
  HttpResponse first = fcgitest::httpExchange(server.port(), fcgitest::getRequest("/", "X-Action: length\r\n"),
                                              false, 20000);
  EXPECT_EQ(first.body, "hello");
  // Not one worker but all of them: sixteen requests inside the module at once.
  std::vector<std::string> answers(16);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&, i] {
      // The barrier of 16 equals --threads 16, so it fills just when no worker is tied to any of
      // the 32 open connections.
      answers[i] = fcgitest::httpExchange(server.port(), fcgitest::getRequest("/", "X-Action: barrier\r\nX-Count: 16\r\n"))
                       .body;
    });
  for (std::thread& t : clients) t.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "together");
  // The silent connections still wait for their first request (up to the time-out).
  for (auto& connection : silent) {
    // Also shows that the server did not drop these connections to free its workers.
    ASSERT_TRUE(connection->send(fcgitest::getRequest("/", "X-Action: length\r\n")));
    HttpResponse r;
    EXPECT_TRUE(connection->readResponse(r));
    EXPECT_EQ(r.body, "hello");
  }
}

// Lacks just the blank line that ends a head: "\r\n" completes the request, while any other text
// begins one more header line.
constexpr char kPartialHead[] = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Action: length\r\n";

// Before, a connection held a worker from its first byte until its head was whole: a few clients
// sending heads slowly kept every worker waiting for the whole head time-out.
TEST(HostSlowHeads, TwoHundredUnfinishedHeadsLeaveEveryWorkerFree) {
  fcgitest::TempDir docroot;
  // Both time-outs are far above the 30 s the clients below wait, so the workers cannot have
  // become free by the server cutting the slow connections.
  HostServer server(probeServerOptions(docroot, {"--threads", "4", "--timeout", "120", "--head-timeout", "120"}));
  ASSERT_TRUE(server.ok()) << server.error() << server.stderrText();
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    // 200 connections against four workers: if an unfinished head held a worker, the first four
    // would block the rest.
    slow.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send(kPartialHead)) << i;
  }
  // Well within the 120 s the unfinished heads may take: all four workers at once.
  std::vector<std::string> answers(4);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      // The client gives up after 30 s, so a blocked server shows as a failed comparison and not
      // as a test that hangs.
      answers[i] = fcgitest::httpExchange(server.port(), fcgitest::getRequest("/", "X-Action: barrier\r\nX-Count: 4\r\n"),
                                          false, 30000)
                       .body;
    });
  for (std::thread& t : clients) t.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "together");
  // What each slow client sent was kept: the end of its head completes its request.
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i]->send("\r\n")) << i;
    HttpResponse r;
    EXPECT_TRUE(slow[i]->readResponse(r)) << i;
    EXPECT_EQ(r.body, "hello") << i;
  }
}

// A head still arriving a byte at a time is answered 408 and closed at its deadline (1 s here);
// connections that have sent nothing, or blank lines only, are idle, not late, and stay.
TEST(HostSlowHeads, AHeadStillTricklingAtItsDeadlineIsCut) {
  fcgitest::TempDir docroot;
  // The two time-outs lie far apart, so a close after about a second must come from the head's
  // deadline and not from the idle limit.
  HostServer server(probeServerOptions(docroot, {"--timeout", "60", "--head-timeout", "1"}));
  ASSERT_TRUE(server.ok()) << server.error() << server.stderrText();
  HttpConnection silent(server.port()), blank(server.port());
  ASSERT_TRUE(silent.connected());
  // A blank line may come before a request and does not start a head, so the deadline does not
  // begin to run.
  ASSERT_TRUE(blank.send("\r\n"));

  HttpConnection trickling(server.port(), 20000);
  // Taken before the first byte is sent, so the measured time includes all of the server's own.
  // The check below allows 950 ms instead of 1000 to leave room for differences between the
  // clocks.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickling.send(kPartialHead));
  std::atomic<bool> refused{false};
  std::thread sender([&] {
    // A byte every 100 ms, for at most 30 s: it ends once the server has closed the connection.
    for (int i = 0; i < 300 && !refused; ++i) {
      // The first sends after the close may still succeed, because the refusal has to travel back
      // first; hence the loop until one fails.
      refused = !trickling.send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  HttpResponse r;
  // Runs while the other thread goes on sending. Steady progress must not extend the deadline,
  // which counts from the start of the head.
  trickling.readResponse(r);
  auto cutAfter = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 408) << r.raw;
  EXPECT_GE(cutAfter, std::chrono::milliseconds(950));
  EXPECT_TRUE(trickling.closedByPeer());
  // Nothing more is read from it: the bytes that keep coming meet a closed connection.
  EXPECT_TRUE(fcgitest::waitUntil([&] { return refused.load(); }, 20000));
  // The sender ends by its flag or after 300 rounds of 100 ms, so this join cannot wait without
  // end.
  sender.join();

  // Used after the deadline has passed, which shows that it applied to the connection with a
  // started head and to neither of these.
  for (HttpConnection* idle : {&silent, &blank}) {
    ASSERT_TRUE(idle->send(fcgitest::getRequest("/", "X-Action: length\r\n")));
    HttpResponse served;
    EXPECT_TRUE(idle->readResponse(served));
    EXPECT_EQ(served.body, "hello");
  }
}

TEST(HostStart, HelpPrintsTheUsageAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    fcgitest::HostOptions options;
    options.extraArgs = {flag};
    HostServer server(options);
    // Not ok, because the program prints its usage and ends without ever listening; the exit
    // status is what tells this from a failed start.
    EXPECT_FALSE(server.ok()) << flag;
    EXPECT_EQ(server.stop(), 0) << flag;
    // The usage goes to standard output and must be the first thing there.
    EXPECT_EQ(server.stdoutText().rfind("usage: nshttpd --port N", 0), 0u) << flag << ": " << server.stdoutText();
    EXPECT_NE(server.stdoutText().find("--threads N"), std::string::npos) << flag;
  }
}

TEST(HostStart, APortInUseIsNamedWithItsOwnExitStatus) {
  fcgitest::TempDir docroot;
  fcgitest::HostOptions options;
  options.docroot = docroot.path();
  options.module = fcgitest::programFolder() + "\\nsapi_probe.dll";
  options.extraArgs = {"--service", "ProbeService"};
  HostServer holder(options);
  ASSERT_TRUE(holder.ok()) << holder.error() << holder.stderrText();
  std::string port = std::to_string(holder.port());
  // Added after the options the first server used, so the second differs from it just by asking
  // for the port already taken.
  options.extraArgs.insert(options.extraArgs.end(), {"--port", port});  // the last --port counts
  HostServer second(options);
  EXPECT_FALSE(second.ok());
  // Status 3 is kept for this case, so a caller can tell a taken port from other failures without
  // reading the message.
  EXPECT_EQ(second.stop(), 3);
  EXPECT_NE(second.stderrText().find("port " + port + " is in use"), std::string::npos) << second.stderrText();
  // The failed start must not disturb the server that holds the port.
  EXPECT_EQ(fcgitest::httpExchange(holder.port(), fcgitest::getRequest("/", "X-Action: length\r\n")).body, "hello");
}

TEST(HostStatic, DocumentsOfKnownTypesAreServedByTheHostTheRestByTheModule) {
  fcgitest::TempDir docroot;
  ASSERT_TRUE(docroot.write("index.html", "<p>home</p>"));
  // The extension is in capitals on purpose: the type is looked up without regard to case.
  ASSERT_TRUE(docroot.write("docs/note.TXT", "note"));
  ASSERT_TRUE(docroot.write("docs/app.fcgi", ""));
  fcgitest::HostOptions options;
  options.docroot = docroot.path();
  options.module = fcgitest::programFolder() + "\\nsapi_probe.dll";
  options.extraArgs = {"--service", "ProbeService", "--static"};
  HostServer server(options);
  ASSERT_TRUE(server.ok()) << server.error() << server.stderrText();
  // The host answers GET and HEAD for an existing document of a known type, and "/" stands for
  // index.html. The rest goes to the module: a folder without an index, an unknown extension, a
  // path that goes on after the file, a missing file, and a POST even to a document the host could
  // serve.
  struct Case {
    int line;
    std::string request;
    bool head;
    const char* contentType;
    const char* body;  // null: the module's report
  } cases[] = {
      {__LINE__, fcgitest::getRequest("/"), false, "text/html", "<p>home</p>"},
      {__LINE__, fcgitest::getRequest("/index.html"), false, "text/html", "<p>home</p>"},
      {__LINE__, fcgitest::getRequest("/docs/note.TXT"), false, "text/plain", "note"},
      {__LINE__, "HEAD /docs/note.TXT HTTP/1.1\r\nHost: h\r\n\r\n", true, "text/plain", ""},
      {__LINE__, fcgitest::getRequest("/docs/"), false, "text/plain", nullptr},
      {__LINE__, fcgitest::getRequest("/docs/app.fcgi"), false, "text/plain", nullptr},
      {__LINE__, fcgitest::getRequest("/index.html/more"), false, "text/plain", nullptr},
      {__LINE__, fcgitest::getRequest("/missing.html"), false, "text/plain", nullptr},
      {__LINE__, "POST /index.html HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx", false, "text/plain", nullptr},
  };
  // One connection carries all rows, so replies from the host and from the module must be framed
  // equally well.
  HttpConnection connection(server.port());
  for (const Case& c : cases) {
    ASSERT_TRUE(connection.send(c.request));
    HttpResponse r;
    ASSERT_TRUE(connection.readResponse(r, c.head)) << "line " << c.line;
    EXPECT_EQ(r.status, 200) << "line " << c.line;
    EXPECT_EQ(*r.header("content-type"), c.contentType) << "line " << c.line;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << "line " << c.line;
    } else {
      // This line is part of the probe's report, so finding it shows that the module gave the
      // answer.
      EXPECT_NE(r.body.find("reqpb.method="), std::string::npos) << "line " << c.line;
    }
  }
}

TEST(HostRegistry, ModuleReadsThePrivateRegistryOfItsServer) {
  fcgitest::TempDir docroot;
  // Declared outside the block because the key's name is needed after the registry object has
  // gone.
  std::string root;
  {
    // Created before the server, so at the end of the block the server goes first and the key is
    // removed when nothing uses it any more.
    fcgitest::PrivateRegistry registry;
    ASSERT_TRUE(registry.ok());
    ASSERT_TRUE(registry.setString("", "ProbeValue", "from-private"));
    // Gives the key a subkey, so the removal checked below has to cover a whole tree and not just
    // a single key.
    ASSERT_TRUE(registry.setDword("app", "StartServers", 1));
    root = registry.root();
    fcgitest::HostOptions options;
    options.docroot = docroot.path();
    options.module = fcgitest::programFolder() + "\\nsapi_probe.dll";
    options.registryRoot = root;
    options.extraArgs = {"--service", "ProbeService"};
    HostServer server(options);
    ASSERT_TRUE(server.ok()) << server.error() << server.stderrText();
    HttpResponse r = fcgitest::httpExchange(server.port(), fcgitest::getRequest("/", "X-Action: registry\r\n"));
    EXPECT_EQ(r.body, "from-private");
  }
  HKEY gone = nullptr;
  // Opening must fail: nothing may stay behind in the machine's real registry.
  EXPECT_NE(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, root.c_str(), 0, KEY_READ, &gone), ERROR_SUCCESS);
}

TEST(HostStart, MissingModuleOrFunctionIsReported) {
  fcgitest::TempDir docroot;
  fcgitest::HostOptions options;
  options.docroot = docroot.path();
  // A path inside the new, empty folder, so the file is certain not to exist.
  options.module = docroot.file("absent.dll");
  HostServer noModule(options);
  EXPECT_FALSE(noModule.ok());
  EXPECT_NE(noModule.stderrText().find("cannot load"), std::string::npos) << noModule.stderrText();
  options.module = fcgitest::programFolder() + "\\nsapi_probe.dll";
  // The module loads this time, but no --service is given, and the probe lacks the
  // FCGIServiceHandler that is then looked for. The message must name the function.
  HostServer noFunction(options);
  EXPECT_FALSE(noFunction.ok());
  EXPECT_NE(noFunction.stderrText().find("FCGIServiceHandler"), std::string::npos) << noFunction.stderrText();
}

}  // namespace
