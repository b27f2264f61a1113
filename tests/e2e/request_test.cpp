// One request at a time through nshttpd.exe, fastcgi.dll and the processes its pools started:
// bodies of every size class in both directions, the CGI variables an application sees (whole,
// and never forged by the client), path information, the response header lines that reach the
// client, and the error stream that reaches the server's log instead.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

// The number of REG_BINARY in the Windows registry API, the type under which these tests write
// CustomVars and Environment.
constexpr DWORD kRegBinary = 3;

// googletest builds a new fixture for each test, so each has its own document root, registry and
// server. SetUp() only writes the configuration of two scripts, one answered by echo.exe and one
// by e2e_app.exe. A test that needs further registry values, such as CustomVars, has to write them
// before it calls start().
class EndToEndRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.registry.ok());
    ASSERT_TRUE(site.docroot.write("echo.fcgi", ""));
    ASSERT_TRUE(site.docroot.write("app.e2e", ""));
    site.registry.setString("echo.fcgi", "AppPath", e2e::echoPath());
    site.registry.setString("echo.fcgi", "BindPath", e2e::uniqueBindPath("echo"));
    site.registry.setString("app.e2e", "AppPath", e2e::appPath());
    site.registry.setString("app.e2e", "BindPath", e2e::uniqueBindPath("app"));
  }
  void start() { ASSERT_TRUE(site.start()) << site.diagnostics(); }

  e2e::Site site;
};

// Sends each size as GET and as POST to the page that returns the request body raw. The sizes are
// an empty body, the two on either side of the memory limit (48 * 1024 = 49152), and 10u << 20 =
// 10485760 bytes, far past it.
TEST_F(EndToEndRequests, BodiesArriveIntactBothWays) {
  start();
  struct Case {
    const char* method;
    size_t size;
  };
  // 49151 is the largest body held in memory, 49152 the smallest spooled to a file.
  const Case cases[] = {{"GET", 0},      {"GET", 49151},  {"GET", 49152},  {"GET", 10u << 20},
                        {"POST", 0},     {"POST", 49151}, {"POST", 49152}, {"POST", 10u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " of " + std::to_string(c.size) + " bytes");
    // With the size as seed, a GET and a POST of one size carry the same bytes. The non-empty
    // bodies start with 0 to 255 in order, so NUL, CR and LF are among them and a step that treats
    // the body as text would show.
    std::string body = e2e::patternBytes(c.size, static_cast<unsigned>(c.size));
    std::string request = std::string(c.method) +
                          " /echo.fcgi?raw HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    fcgitest::HttpResponse response = fcgitest::httpExchange(site.port(), request);
    ASSERT_EQ(response.status, 200) << site.diagnostics();
    ASSERT_NE(response.header("content-type"), nullptr);
    EXPECT_EQ(*response.header("content-type"), "application/octet-stream");
    EXPECT_EQ(response.body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies, which can be 10
    // MiB each.
    EXPECT_TRUE(response.body == body) << "the echoed body differs";
  }
}

// The 33 rows of the variable table, the four variables after them, and the names of CustomVars:
// "HTTP_" names from the request header the rest names, other names from the host's own blocks
// only, so a client cannot forge them.
TEST_F(EndToEndRequests, VariablesTheApplicationSees) {
  const std::string longValue(150, 'v');
  site.registry.setRaw("", "CustomVars", kRegBinary,
                       "HTTP_X_CUSTOM\r\nHTTP_HOST\nmethod\nip\nNO_SUCH_NAME\nHTTP_X_EMPTY\nHTTP_X_LONG\nauth-user\n"
                       "HTTP_X_ROLE\n");
  start();
  const std::string request =
      "POST /echo.fcgi?x=1&y=%41 HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "Accept: text/html\r\n"
      "Accept-Encoding: identity\r\n"
      "Accept-Language: en\r\n"
      "Accept-Charset: utf-8\r\n"
      "Authorization: Basic dXNlcjpwdw==\r\n"
      "Cookie: c=1; d=2\r\n"
      "If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n"
      "Referer: http://localhost/from\r\n"
      "User-Agent: e2e-test/1.0\r\n"
      "User-Defined: mine\r\n"
      "From: someone@example.com\r\n"
      "X-Custom: custom value\r\n"
      "X-Empty:\r\n"
      "X-Long: " + longValue + "\r\n"
      "Auth-User: admin\r\n"
      "Http-X-Role: forged\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 5\r\n\r\nhello";
  fcgitest::HttpResponse response = fcgitest::httpExchange(site.port(), request);
  ASSERT_EQ(response.status, 200) << site.diagnostics();
  std::map<std::string, std::string> seen = e2e::echoedVariables(response.body);
  const std::string port = std::to_string(site.port());
  const std::optional<std::string> absent;
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"AUTH_USER", absent},
      {"AUTH_TYPE", absent},
      {"CLIENT_CERT", absent},
      {"CONTENT_LENGTH", "5"},
      {"CONTENT_TYPE", "text/plain"},
      {"HTTP_ACCEPT", "text/html"},
      {"HTTP_ACCEPT_ENCODING", "identity"},
      {"HTTP_ACCEPT_LANGUAGE", "en"},
      {"HTTP_ACCEPT_CHARSET", "utf-8"},
      {"HTTP_AUTHORIZATION", "Basic dXNlcjpwdw=="},
      {"HTTP_COOKIE", "c=1; d=2"},
      {"HTTP_IF_MODIFIED_SINCE", "Sat, 29 Oct 1994 19:43:31 GMT"},
      {"HTTP_REFERER", "http://localhost/from"},
      {"HTTP_USER_AGENT", "e2e-test/1.0"},
      {"HTTP_USER_DEFINED", "mine"},
      {"HTTPS", absent},  // a plain request: not "OFF", which applications read as set
      {"HTTPS_KEYSIZE", absent},
      {"HTTPS_SECRETSIZE", absent},
      {"PATH_INFO", absent},
      {"PATH_TRANSLATED", e2e::hostForm(site.docroot.file("echo.fcgi"))},
      {"QUERY_STRING", "x=1&y=%41"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_HOST", "127.0.0.1"},
      {"REMOTE_IDENT", "someone@example.com"},
      {"REMOTE_USER", absent},
      {"REQUEST_METHOD", "POST"},
      {"FCGI_ROLE", "RESPONDER"},  // the application library names the role first
      {"REQUEST_LINE", "POST /echo.fcgi?x=1&y=%41 HTTP/1.1"},
      {"SCRIPT_NAME", "/echo.fcgi"},
      {"SERVER_NAME", "localhost"},
      {"SERVER_PORT", port},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE", "nshttpd/1.0"},
      {"SERVER_URL", "http://localhost:" + port},
      {"REQUEST_URI", "/echo.fcgi?x=1&y=%41"},
      {"SCRIPT_FILENAME", e2e::hostForm(site.docroot.file("echo.fcgi"))},
      {"DOCUMENT_ROOT", e2e::hostForm(site.docroot.path())},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      // The other headers, as HTTP_<NAME> ("Http-X-Role" as HTTP_HTTP_X_ROLE, never as HTTP_X_ROLE).
      {"HTTP_FROM", "someone@example.com"},
      {"HTTP_X_EMPTY", ""},
      {"HTTP_AUTH_USER", "admin"},
      {"HTTP_HTTP_X_ROLE", "forged"},
      // CustomVars: values whole; empty and unknown values add none; the client's Auth-User and
      // Http-X-Role headers fill nothing.
      {"HTTP_X_CUSTOM", "custom value"},
      {"HTTP_HOST", "localhost"},
      {"method", "POST"},
      {"ip", "127.0.0.1"},
      {"NO_SUCH_NAME", absent},
      {"HTTP_X_LONG", longValue},
      {"auth-user", absent},
      {"HTTP_X_ROLE", absent},
  };
  std::set<std::string> named;
  for (const auto& [name, value] : expected) {
    named.insert(name);
    auto found = seen.find(name);
    if (!value) {
      EXPECT_EQ(found, seen.end()) << name << " should be absent, is " << found->second;
    } else if (found == seen.end()) {
      ADD_FAILURE() << name << " is missing";
    } else {
      EXPECT_EQ(found->second, *value) << name;
    }
  }
  for (const auto& [name, value] : seen) EXPECT_TRUE(named.count(name)) << "unexpected variable " << name;
  EXPECT_NE(response.body.find("<h2>Request body (5 bytes)</h2>\n<pre>hello</pre>"), std::string::npos)
      << response.body;
}

// Every request header reaches the application as HTTP_<NAME>, Host first after the fixed
// variables, a repeated one joined; Proxy never becomes HTTP_PROXY; HTTPS is absent on a plain
// request.
TEST_F(EndToEndRequests, EveryRequestHeaderAsAnHttpVariable) {
  start();
  const std::string request =
      "GET /echo.fcgi HTTP/1.1\r\n"
      "X-Anything: first\r\n"
      "Host: example.org:8080\r\n"
      "Accept-Language: en\r\n"
      "Accept-Language: fr;q=0.5\r\n"
      "Proxy: http://evil.example:3128\r\n"
      "X-Anything: second\r\n"
      "X_Anything: forged\r\n\r\n";
  fcgitest::HttpResponse response = fcgitest::httpExchange(site.port(), request);
  ASSERT_EQ(response.status, 200) << site.diagnostics();
  std::map<std::string, std::string> seen = e2e::echoedVariables(response.body);
  EXPECT_EQ(seen["HTTP_HOST"], "example.org:8080");
  EXPECT_EQ(seen["HTTP_X_ANYTHING"], "first, second");
  EXPECT_EQ(seen["HTTP_ACCEPT_LANGUAGE"], "en, fr;q=0.5");
  EXPECT_EQ(seen.count("HTTP_PROXY"), 0u);
  EXPECT_EQ(seen.count("HTTPS"), 0u);
  // HTTP_HOST comes right after the fixed variables, before the other headers.
  const size_t host = response.body.find("HTTP_HOST"), gateway = response.body.find("GATEWAY_INTERFACE"),
               anything = response.body.find("HTTP_X_ANYTHING");
  ASSERT_NE(host, std::string::npos);
  EXPECT_LT(gateway, host);
  EXPECT_LT(host, anything);
}

// Values of any length the host accepts reach the application whole.
TEST_F(EndToEndRequests, LongQueryAndCookieArriveWhole) {
  start();
  // The query is 4 + 12288 = 12292 characters long and has to come back uncut in three variables,
  // the longest being REQUEST_LINE with 12316: 15 characters come before the query and 9 after it.
  const std::string query = "pad=" + std::string(12 * 1024, 'q');
  fcgitest::HttpResponse response = site.get("/echo.fcgi?" + query);
  ASSERT_EQ(response.status, 200) << site.diagnostics();
  std::map<std::string, std::string> seen = e2e::echoedVariables(response.body);
  EXPECT_EQ(seen["QUERY_STRING"], query);
  EXPECT_EQ(seen["REQUEST_URI"], "/echo.fcgi?" + query);
  EXPECT_EQ(seen["REQUEST_LINE"], "GET /echo.fcgi?" + query + " HTTP/1.1");
  const std::string cookie = "session=" + std::string(5 * 1024, 'c');
  response = site.get("/echo.fcgi", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(response.status, 200) << site.diagnostics();
  EXPECT_EQ(e2e::echoedVariables(response.body)["HTTP_COOKIE"], cookie);
}

TEST_F(EndToEndRequests, PathInfoFollowsTheScript) {
  start();
  // The URL goes past the script file: PATH_INFO takes "/extra/more.txt", while SCRIPT_NAME keeps
  // the whole path and the two file variables stop at echo.fcgi. The Cookie header is sent without
  // a value for the check further down.
  fcgitest::HttpResponse response = site.get("/echo.fcgi/extra/more.txt?q", "Cookie:\r\n");
  ASSERT_EQ(response.status, 200) << site.diagnostics();
  std::map<std::string, std::string> seen = e2e::echoedVariables(response.body);
  EXPECT_EQ(seen["PATH_INFO"], "/extra/more.txt");
  EXPECT_EQ(seen["PATH_TRANSLATED"], e2e::hostForm(site.docroot.file("echo.fcgi")));
  EXPECT_EQ(seen["SCRIPT_NAME"], "/echo.fcgi/extra/more.txt");
  EXPECT_EQ(seen["SCRIPT_FILENAME"], e2e::hostForm(site.docroot.file("echo.fcgi")));
  EXPECT_EQ(seen["REQUEST_URI"], "/echo.fcgi/extra/more.txt?q");
  EXPECT_EQ(seen["QUERY_STRING"], "q");
  // count() comes before operator[], which would add the name itself and make the check pass on
  // its own. An empty Cookie gives a variable, unlike the empty X-Empty header asked for through
  // CustomVars, which gives none.
  EXPECT_EQ(seen.count("HTTP_COOKIE"), 1u) << "a header with an empty value gives an empty variable";
  EXPECT_EQ(seen["HTTP_COOKIE"], "");
  EXPECT_EQ(seen.count("CONTENT_LENGTH"), 0u);
}

// The header block the application writes, and what the client receives.
TEST_F(EndToEndRequests, ResponseHeaderLinesReachTheClient) {
  start();
  struct Case {
    const char* headerLines;
    int status;
    std::vector<std::pair<const char*, std::vector<std::string>>> headers;  // {} : must be absent
    const char* bodyStart = "pid=";
  };
  const Case cases[] = {
      {"Content-type: text/plain", 200, {{"content-type", {"text/plain"}}}},
      {"X-Only: 1", 200, {{"content-type", {"text/html"}}, {"x-only", {"1"}}}},
      {"Content-type: a/b\r\nContent-Type: c/d", 200, {{"content-type", {"c/d"}}}},
      {"Status: 404 Not Found", 404, {}},
      {"Status: 201", 201, {}},
      {"STATUS: 404", 404, {}},
      {"Location: /elsewhere", 302, {{"location", {"/elsewhere"}}}},
      {"location: /lower", 302, {{"location", {"/lower"}}}},
      {"Status: 301\r\nLocation: http://localhost/moved", 301, {{"location", {"http://localhost/moved"}}}},
      {"Set-Cookie: a=1; Path=/\r\nset-cookie: b=2", 200, {{"set-cookie", {"a=1; Path=/", "b=2"}}}},
      {"X-Thing:   spaced", 200, {{"x-thing", {"spaced"}}}},
      // A line that is not "Name: value" (here a blank in the name) fails the answer.
      {"Bad Name: x\r\nX-Ok: 1", 502, {}},
      {"Status: 700", 502, {}},
      {"Status: 199", 502, {}},
      // Names count whole, at the start of a line; a status line only as the block's first line.
      {"X-Upstream-Status: 503", 200, {{"x-upstream-status", {"503"}}}},
      {"Content-Location: /other", 200, {{"content-location", {"/other"}}}},
      {"X-Before: 1\r\nSet-Cookie: v=HTTP/1.1 500 Boom\r\nX-After: 2", 200,
       {{"x-before", {"1"}}, {"set-cookie", {"v=HTTP/1.1 500 Boom"}}, {"x-after", {"2"}}}},
      // The block ends at its first separator: what follows it is body, a "Location:" line too.
      {"Content-type: text/plain\n\nLocation: /x", 200, {{"location", {}}}, "Location: /x\r\n\r\npid="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headerLines);
    fcgitest::HttpResponse response = site.get("/app.e2e?h=" + e2e::percentEncoded(c.headerLines));
    ASSERT_EQ(response.status, c.status) << response.raw << site.diagnostics();
    if (c.status == 502) continue;
    for (const auto& [name, values] : c.headers) EXPECT_EQ(response.headerValues(name), values) << name;
    EXPECT_EQ(response.body.rfind(c.bodyStart, 0), 0u) << "the body follows the header block: " << response.body;
  }
}

// The application's error stream: line by line in the server's error output under the bind path,
// never in the page, bounded per request; with StderrToClient 1 part of the response again.
TEST(EndToEndErrorStream, GoesToTheServerLogUnlessSentToTheClient) {
  struct Case {
    int line;
    bool toClient;
  } cases[] = {{__LINE__, false}, {__LINE__, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    e2e::Site site;
    ASSERT_TRUE(site.registry.ok());
    ASSERT_TRUE(site.docroot.write("err.e2e", ""));
    const std::string bindPath = e2e::uniqueBindPath("err");
    site.registry.setString("err.e2e", "AppPath", e2e::appPath());
    site.registry.setString("err.e2e", "BindPath", bindPath);
    if (c.toClient) site.registry.setDword("", "StderrToClient", 1);
    ASSERT_TRUE(site.start()) << site.diagnostics();
    const std::string text = "X-From-Stderr: traceback password=hunter2\r\n";
    fcgitest::HttpResponse r = site.get("/err.e2e?stderr=" + e2e::percentEncoded(text));
    ASSERT_EQ(r.status, 200) << site.diagnostics();
    // The line has the pool's bind path and the request's id in front: "[BINDPATH #ID] TEXT".
    const std::string logged = "] X-From-Stderr: traceback password=hunter2\n";
    const auto loggedWithItsRequest = [&](const std::string& errors) {
      const size_t at = errors.find(logged);
      const size_t head = at == std::string::npos ? at : errors.rfind("[" + bindPath + " #", at);
      return head != std::string::npos && errors.find('\n', head) > at;
    };
    if (c.toClient) {
      EXPECT_EQ(r.headerValues("x-from-stderr"), std::vector<std::string>{"traceback password=hunter2"});
      EXPECT_FALSE(loggedWithItsRequest(site.serverErrors())) << site.serverErrors();
      continue;
    }
    EXPECT_EQ(r.headerValues("x-from-stderr"), std::vector<std::string>{});
    EXPECT_EQ(r.raw.find("hunter2"), std::string::npos) << r.raw;
    EXPECT_EQ(r.body.rfind("pid=", 0), 0u) << r.body;
    EXPECT_TRUE(loggedWithItsRequest(site.serverErrors())) << site.serverErrors();

    // 4 MB of warnings: a bounded part is logged, the rest counted.
    const std::string warning = "warning: " + std::string(990, 'w') + "\n";
    r = site.get("/err.e2e?repeat=4000&stderr=" + e2e::percentEncoded(warning));
    ASSERT_EQ(r.status, 200) << site.diagnostics();
    EXPECT_EQ(r.raw.find("warning:"), std::string::npos);
    std::string errors = site.serverErrors();
    size_t warnings = 0;
    for (size_t at = 0; (at = errors.find("] warning: ", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_GT(warnings, 0u);
    EXPECT_LE(warnings, 200u);
    EXPECT_NE(errors.find("more bytes of error output not logged"), std::string::npos) << errors.substr(0, 2000);
  }
}

// What the registry asks for reaches the pool's processes: impersonation of the pipe's client on and
// off, and the application's Environment entries.
TEST(EndToEndHandshake, ImpersonationAndEnvironmentReachThePool) {
  struct Case {
    int line;
    uint32_t impersonate;
    const char* impersonating;
  } cases[] = {{__LINE__, 1, "impersonating=1\n"}, {__LINE__, 0, "impersonating=0\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("line " + std::to_string(c.line));
    e2e::Site site;
    ASSERT_TRUE(site.registry.ok());
    ASSERT_TRUE(site.docroot.write("who.e2e", ""));
    site.registry.setDword("", "Impersonate", c.impersonate);
    site.registry.setString("who.e2e", "AppPath", e2e::appPath());
    site.registry.setString("who.e2e", "BindPath", e2e::uniqueBindPath("who"));
    // Ends in a lone CR, which has to count as the end of the line: the value is expected back as
    // "from the registry" with no CR in it.
    site.registry.setRaw("who.e2e", "Environment", kRegBinary, std::string("E2E_GREETING=from the registry\r"));
    ASSERT_TRUE(site.start()) << site.diagnostics();
    fcgitest::HttpResponse r = site.get("/who.e2e?identity&env=E2E_GREETING");
    ASSERT_EQ(r.status, 200) << site.diagnostics();
    EXPECT_NE(r.body.find(c.impersonating), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("env=from the registry\n"), std::string::npos) << r.body;
  }
}

// A host may hold back a chunk for the body's end; while the application's answer is still to go
// on, what it has sent so far reaches the client all the same.
TEST_F(EndToEndRequests, OutputBeforeAPauseReachesTheClientDuringThePause) {
  start();
  fcgitest::HttpConnection connection(site.port(), 20000);
  ASSERT_TRUE(connection.send(fcgitest::getRequest("/app.e2e?hold")));
  DWORD pid = site.waitForBusy(30000);
  ASSERT_NE(pid, 0u);
  site.startedPids();  // watched from now on, so that the test can end it
  // The answer never ends while the application waits: the client reads what there is.
  std::string received = connection.receivedOnce("argv1=");
  EXPECT_NE(received.find("pid=" + std::to_string(pid) + "\n"), std::string::npos) << received;
  EXPECT_TRUE(site.processes().terminate(pid));
}

// A server started by other means that never answers a connect (its backlog full: the system drops
// the connection's first packet) costs a request ConnectTimeout, not the system's own minutes: the
// request gets 502 with its line, counted as a connect failure.
TEST(EndToEndConnect, AConnectNeverAnsweredEndsAtConnectTimeout) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  win::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int length = sizeof address;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  // Connections nobody accepts fill the backlog; a connect after them is not answered.
  std::vector<win::UniqueSocket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(socket(AF_INET, SOCK_STREAM, 0));
    u_long nonBlocking = 1;
    ioctlsocket(fillers.back().get(), FIONBIO, &nonBlocking);
    connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  const std::string bindPath = "localhost:" + std::to_string(ntohs(address.sin_port));

  e2e::Site site;
  ASSERT_TRUE(site.registry.ok());
  ASSERT_TRUE(site.docroot.write("silent.e2e", ""));
  site.registry.setString("silent.e2e", "AppPath", e2e::appPath());
  site.registry.setString("silent.e2e", "BindPath", bindPath);
  site.registry.setDword("silent.e2e", "StartServers", 0);
  site.registry.setDword("silent.e2e", "ConnectTimeout", 2);
  ASSERT_TRUE(site.start()) << site.diagnostics();
  const auto start = std::chrono::steady_clock::now();
  fcgitest::HttpResponse r = site.get("/silent.e2e");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 502) << r.raw;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the system's own connect limit, not ConnectTimeout";
  EXPECT_TRUE(e2e::waitUntil([&] { return site.serverErrors().find("Could not connect to " + bindPath) != std::string::npos; },
                             20000))
      << site.serverErrors();
}

}  // namespace
