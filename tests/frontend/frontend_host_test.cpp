// The front end over a real host request: entry, CGI variables, body capture, header relay.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "appmgr/app_manager.h"
#include "base/text.h"
#include "frontend/failure_report.h"
#include "frontend/frontend.h"
#include "os_win32/os_fcgi.h"
#include "tests/exchange/fake_application.h"
#include "tests/exchange/host_call.h"
#include "tests/support/wait_until.h"

extern "C" int FCGIServiceHandler(pblock*, Session*, Request*);
extern "C" int FCGIAuthTransHandler(pblock*, Session*, Request*);

namespace {

// The nothrow allocations of this thread (those of base/memory.h) fail from a chosen one on while
// a FailingAllocations object lives; every other allocation goes on as usual.
thread_local int allocationsBeforeFailure = -1;  // -1: none fails
// Set when an allocation is refused and read through happened(), so a test can tell a run that met
// the failure from one that finished with fewer allocations than it allowed.
thread_local bool allocationFailed = false;

class FailingAllocations {
 public:
  // Lets the given number of nothrow allocations succeed and refuses the ones after it; 0 refuses
  // the very first. The counter belongs to this thread, so other threads of a test allocate as
  // usual.
  explicit FailingAllocations(int succeeding) {
    allocationsBeforeFailure = succeeding;
    allocationFailed = false;
  }
  ~FailingAllocations() { allocationsBeforeFailure = -1; }
  // A copy's destructor would put the counter back to -1 while the first object still lives,
  // ending the failures early.
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  bool happened() const { return allocationFailed; }
};

}  // namespace

// Replaces the nothrow form of operator new for the whole test program, which is why -1 has to
// behave like the ordinary one. It must stand outside the unnamed namespace to be the global
// replacement.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (allocationsBeforeFailure == 0) {
    allocationFailed = true;
    return nullptr;
  }
  // The count stops at 0 and stays there. With 2, two calls bring it to 1 and then 0, and the
  // third and all later ones return null until the FailingAllocations object goes.
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  // The plain form reports failure by throwing. This function is noexcept, so an exception that
  // got past the catch would end the program instead of giving the caller null.
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

using testing_host::HostCall;

// Copies the record's entries up to the null pointer that ends the array. A record whose array was
// never built gives an empty list.
std::vector<std::string> variablesOf(const RequestRecord& record) {
  std::vector<std::string> out;
  for (char** entry = record.variables; entry && *entry; ++entry) out.emplace_back(*entry);
  return out;
}

// Replaces the configured custom names by restarting the count; an empty list only sets the count
// to 0. The settings are global to the process, so tests that configure names clear them again at
// their end.
void setCustomNames(std::initializer_list<const char*> names) {
  globalSettings.customVarCount = 0;
  for (const char* name : names) globalSettings.customVarNames[globalSettings.customVarCount++] = name;
}

// A path that no application serves is the host's Not Found, as a file it does not have.
TEST(ServiceEntry, NoRouteIsTheHostsNotFoundAndAuthTransDoesNothing) {
  HostCall call;
  call.reqpb("method", "GET");
  call.reqpb("uri", "/app.fcgi");
  call.header("content-length", "16");
  call.startReadingClient();
  EXPECT_EQ(FCGIServiceHandler(nullptr, call.session, call.request), REQ_ABORTED);
  // A request without method, uri or headers has to take the same way out as one with an unrouted
  // uri.
  HostCall noPath;
  EXPECT_EQ(FCGIServiceHandler(nullptr, noPath.session, noPath.request), REQ_ABORTED);
  EXPECT_EQ(FCGIAuthTransHandler(nullptr, call.session, call.request), REQ_PROCEED);
  // rfind with position 0 looks only at the start of the text, so this asks whether the answer
  // begins with the status line.
  EXPECT_EQ(call.finish(REQ_ABORTED).rfind("HTTP/1.1 404", 0), 0u) << call.received;
}

// A length that is not a plain decimal number is refused before anything else: the host answers
// with its own page, as for a file it does not have.
TEST(ServiceEntry, ContentLengthOtherThanPlainDecimalIsTheHostsBadRequest) {
  // Signs, hex, a leading zero, an inner blank and an empty value are malformed and give 400.
  // 4294967296 is well formed but one more than 32 bits can hold, so it counts as too large and
  // gives 413.
  struct Case {
    const char* length;
    const char* answer;
  } cases[] = {{"010", "HTTP/1.1 400"}, {"0x10", "HTTP/1.1 400"}, {"-1", "HTTP/1.1 400"}, {"+5", "HTTP/1.1 400"},
               {"1 2", "HTTP/1.1 400"}, {"", "HTTP/1.1 400"},     {"4294967296", "HTTP/1.1 413"}};
  for (const Case& c : cases) {
    HostCall call;
    call.reqpb("method", "POST");
    call.reqpb("uri", "/app.fcgi");
    call.reqpb("protocol", "HTTP/1.1");
    call.var("path", "Z:\\docs\\app.fcgi");
    call.header("content-length", c.length);
    call.startReadingClient();
    const int result = FCGIServiceHandler(nullptr, call.session, call.request);
    EXPECT_EQ(result, REQ_ABORTED) << c.length;
    EXPECT_EQ(call.finish(result).rfind(c.answer, 0), 0u) << c.length << ": " << call.received;
  }
}

TEST(CgiVariables, TableRowsInOrderWithAbsentLeftOutAndEmptyKept) {
  setCustomNames({});
  HostCall call;
  call.var("auth-user", "ann");
  call.var("path", "Z:\\docs\\app.fcgi");
  call.var("path-info", "/extra");
  call.var("ntrans-base", "Z:/docs");
  // release() gives up the smart pointer's ownership, so from here the record holds the copy as a
  // raw pointer.
  call.record->path = base::duplicateText("Z:\\docs\\app.fcgi").release();
  call.reqpb("method", "POST");
  call.reqpb("query", "a=1&b=2");
  call.reqpb("uri", "/app.fcgi");
  call.reqpb("protocol", "HTTP/1.1");
  call.reqpb("clf-request", "POST /app.fcgi?a=1&b=2 HTTP/1.1");
  call.header("content-length", "5");
  call.header("content-type", "text/plain");
  // Present but empty, so it must come out as "HTTP_COOKIE=", whereas a header the request lacks
  // gives no entry at all.
  call.header("cookie", "");
  call.header("user-agent", "tester");
  ASSERT_TRUE(buildCgiVariables(call.record.get()));
  EXPECT_EQ(variablesOf(*call.record), (std::vector<std::string>{
                                            "AUTH_USER=ann",
                                            "CONTENT_LENGTH=5",
                                            "CONTENT_TYPE=text/plain",
                                            "HTTP_COOKIE=",
                                            "HTTP_USER_AGENT=tester",
                                            "PATH_INFO=/extra",
                                            "PATH_TRANSLATED=Z:\\docs\\app.fcgi",
                                            "QUERY_STRING=a=1&b=2",
                                            "REMOTE_ADDR=127.0.0.9",
                                            "REMOTE_HOST=127.0.0.9",
                                            "REMOTE_USER=ann",
                                            "REQUEST_METHOD=POST",
                                            "REQUEST_LINE=POST /app.fcgi?a=1&b=2 HTTP/1.1",
                                            "SCRIPT_NAME=/app.fcgi",
                                            "SERVER_NAME=testhost",
                                            "SERVER_PORT=8080",
                                            "SERVER_PROTOCOL=HTTP/1.1",
                                            "SERVER_SOFTWARE=nshttpd/1.0",
                                            "SERVER_URL=http://testhost:8080",
                                            "REQUEST_URI=/app.fcgi?a=1&b=2",
                                            "SCRIPT_FILENAME=Z:\\docs\\app.fcgi",
                                            "DOCUMENT_ROOT=Z:/docs",
                                            "GATEWAY_INTERFACE=CGI/1.1",
                                        }));
}

TEST(CgiVariables, AllRowsValuedKeepTheTableOrderAndLongValuesAreWhole) {
  setCustomNames({});
  HostCall call;
  std::string longQuery(12000, 'q');
  // This flag is global to the host, so it is set back after the variables are built; otherwise
  // later tests would see secure requests.
  conf_getglobals()->Vsecurity_active = 1;  // a secure request: HTTPS=on
  for (int i = 0; i < kCgiVariableCount; ++i) {
    const CgiVariableRow& row = cgiVariableTable[i];
    // Each value carries its row number, so an entry filled from the wrong row shows up in the
    // checks below.
    std::string value = std::string("v") + std::to_string(i);
    if (row.source == HeaderParameter) call.header(row.hostName, value.c_str());
    if (row.source == RequestVariable) call.var(row.hostName, value.c_str());
    if (row.source == RequestLineParameter) call.reqpb(row.hostName, row.hostName == std::string("query") ? longQuery.c_str() : value.c_str());
    if (row.source == ClientParameter && row.hostName != std::string("ip")) pblock_nvinsert(row.hostName, value.c_str(), call.session->client);
  }
  ASSERT_TRUE(buildCgiVariables(call.record.get()));
  conf_getglobals()->Vsecurity_active = 0;
  std::vector<std::string> entries = variablesOf(*call.record);
  // and REQUEST_URI, GATEWAY_INTERFACE, and the From header (sent as REMOTE_IDENT) as HTTP_FROM
  ASSERT_EQ(entries.size(), 36u);
  // Entry i must carry the name of row i: with every row valued, nothing is left out and table
  // position equals output position.
  for (int i = 0; i < kCgiVariableCount; ++i) {
    EXPECT_EQ(entries[i].substr(0, entries[i].find('=')), cgiVariableTable[i].cgiName);
  }
  EXPECT_EQ(entries[15], "HTTPS=on");
  EXPECT_EQ(entries[20], "QUERY_STRING=" + longQuery);
  // v27 is the value given to the uri row. REQUEST_URI is put together from it, a question mark
  // and the query, and the 12000 characters must survive that too.
  EXPECT_EQ(entries[33], "REQUEST_URI=v27?" + longQuery);
  EXPECT_EQ(entries[34], "GATEWAY_INTERFACE=CGI/1.1");
  EXPECT_EQ(entries[35], "HTTP_FROM=v23");
  EXPECT_EQ(entries[0], "AUTH_USER=v0");
  // Row 0 stored v0 and row 24 later stored v24 under the same host name. The lookup takes the one
  // stored first, so both entries show v0.
  EXPECT_EQ(entries[24], "REMOTE_USER=v0");  // the same host parameter as AUTH_USER
}

// Every other header follows the fixed variables as HTTP_<NAME>, Host first; repeated fields, which a
// host may keep apart, are joined, for the table's headers too. Proxy never becomes HTTP_PROXY, and
// a name another header's variable could be mistaken for is not passed.
TEST(CgiVariables, RequestHeadersAsHttpVariables) {
  setCustomNames({});
  HostCall call;
  call.reqpb("uri", "/app.fcgi");
  // This field and the "fr" one below are joined with a comma, while the two cookie fields are
  // joined with a semicolon, the separator used inside a Cookie header.
  call.header("accept-language", "en");
  call.header("x-anything", "1");
  call.header("host", "example.org:8080");
  call.header("accept-language", "fr");
  // HTTP_PROXY is a name many programs read as their outgoing proxy setting, so a client header
  // must not be able to set it.
  call.header("proxy", "http://evil.example:3128");
  // Dashes become underscores in variable names, so this would also turn into HTTP_X_ANYTHING and
  // be confused with the x-anything header. Only the dashed one is passed.
  call.header("x_anything", "forged");
  call.header("cookie", "a=1");
  call.header("cookie", "b=2");
  call.header("content-type", "text/plain");
  ASSERT_TRUE(buildCgiVariables(call.record.get()));
  EXPECT_EQ(variablesOf(*call.record),
            (std::vector<std::string>{"CONTENT_TYPE=text/plain", "HTTP_ACCEPT_LANGUAGE=en, fr", "HTTP_COOKIE=a=1; b=2",
                                      "REMOTE_ADDR=127.0.0.9", "REMOTE_HOST=127.0.0.9", "SCRIPT_NAME=/app.fcgi",
                                      "SERVER_NAME=testhost", "SERVER_PORT=8080", "SERVER_SOFTWARE=nshttpd/1.0",
                                      "SERVER_URL=http://testhost:8080", "REQUEST_URI=/app.fcgi",
                                      "GATEWAY_INTERFACE=CGI/1.1", "HTTP_HOST=example.org:8080", "HTTP_X_ANYTHING=1"}));
}

// A custom name is never filled by a client header of its own spelling: an "http_" name only by
// the header its rest names, any other name only by the host's blocks. Values are whole.
TEST(CgiVariables, CustomNamesThroughTheLookup) {
  HostCall call;
  call.header("host", "example.org");
  call.header("http-x-trace", "forged");
  call.header("x-trace", "plain");
  call.header("auth-user", "admin");
  call.header("remote-role", "root");
  call.header("HTTP_X_ROLE", "forged");
  call.var("auth-user", "ann");
  call.var("empty", "");
  call.reqpb("AUTH_USER", "own-name");
  call.header("long", std::string(5000, 'L').c_str());
  // Ten names, five entries. remote-role exists only as a client header, HTTP_X_ROLE would need a
  // header x-role, "empty" has an empty value, MISSING is nowhere, and HTTP_ names no header after
  // its prefix. Unlike a table row, a custom name with an empty value is left out.
  setCustomNames({"HTTP_HOST", "http_X_TRACE", "auth-user", "remote-role", "HTTP_X_ROLE", "empty", "MISSING",
                  "HTTP_LONG", "AUTH_USER", "HTTP_"});
  ASSERT_TRUE(buildCgiVariables(call.record.get()));
  std::vector<std::string> entries = variablesOf(*call.record);
  ASSERT_GE(entries.size(), 5u);
  // Custom names come last and in configured order, so one entry too many would shift this window
  // and fail the comparison. The spelling of the configured name is kept, as http_X_TRACE shows.
  std::vector<std::string> custom(entries.end() - 5, entries.end());
  EXPECT_EQ(custom, (std::vector<std::string>{"HTTP_HOST=example.org", "http_X_TRACE=plain", "auth-user=ann",
                                              "HTTP_LONG=" + std::string(5000, 'L'), "AUTH_USER=own-name"}));
  char small[4];
  // The value is cut to the buffer, three characters and the terminator here, and the result is
  // still 1 for found. Callers cannot tell a cut value by the result alone.
  EXPECT_EQ(lookupVariable(call.record.get(), "HTTP_HOST", small, sizeof small), 1);
  EXPECT_STREQ(small, "exa");
  int size = 4;
  EXPECT_EQ(serverAdapter.getVariable(call.record.get(), "MISSING", small, &size), 0);
  EXPECT_EQ(serverAdapter.getVariable(call.record.get(), "remote-role", small, &size), 0);
  setCustomNames({});
}

// Each allocation of the variables and the body failing in turn: the stage says so, and the
// record, freed afterwards, holds only what was built.
TEST(CgiVariables, EachFailedAllocationIsReportedAndTheRecordStaysFreeable) {
  // MISSING yields no entry, so HTTP_HOST is the last variable of a complete run, which the check
  // on back() relies on.
  setCustomNames({"HTTP_HOST", "MISSING"});
  std::string body(100, 'b');
  // Round n lets n allocations pass, so the failure moves one step further each time. The first
  // round that finishes without a refusal has covered every step and ends the loop.
  for (int succeeding = 0;; ++succeeding) {
    SCOPED_TRACE("allocations before the failure: " + std::to_string(succeeding));
    HostCall call;
    call.var("path", "Z:\\docs\\app.fcgi");
    call.reqpb("method", "POST");
    call.header("host", "example.org");
    // The capture takes the length from the record, so no content-length header is needed. The
    // whole body is handed over as already read, which keeps client traffic out of this test.
    call.record->contentLength = static_cast<uint32_t>(body.size());
    nshost_session_set_inbuf(call.session, body.data(), static_cast<int>(body.size()));
    bool complete = false;
    bool failed = false;
    {
      // The inner scope limits the failures to the two stages under test; the checks and the
      // freeing of the record below allocate normally again. Once the variables fail, the body is
      // not captured at all.
      FailingAllocations failure(succeeding);
      complete = buildCgiVariables(call.record.get()) && captureRequestBody(call.record.get()) == 1;
      failed = failure.happened();
    }
    // Holds both ways: a refused allocation must not be reported as success, and a run without one
    // must not fail.
    EXPECT_EQ(complete, !failed);
    if (!failed) {
      EXPECT_EQ(variablesOf(*call.record).back(), "HTTP_HOST=example.org");
      EXPECT_EQ(call.record->bodyBufferLength, body.size());
    }
    // Frees the record in whatever half-built state the failure left it, which would expose a
    // pointer that was never set or is freed twice.
    call.record.reset();
    if (!failed) break;
    // Stops the test should a failure be reported in every round, which would otherwise loop
    // forever.
    ASSERT_LT(succeeding, 100) << "a failure at every step";
  }
  setCustomNames({});
}

// A folder of its own as TEMP, and the count of files in it.
struct TempFolder {
  std::string path;
  TempFolder() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    // The process id keeps test programs running at the same time from counting each other's
    // files.
    path = std::string(base) + "fcgi-capture-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(path.c_str(), nullptr);
    SetEnvironmentVariableA("TEMP", path.c_str());
  }
  // RemoveDirectoryA removes only an empty folder, so the spool files must be gone before this
  // object is.
  ~TempFolder() { RemoveDirectoryA(path.c_str()); }
  int files() const {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
    int count = 0;
    if (find == INVALID_HANDLE_VALUE) return 0;
    do {
      if (std::strcmp(data.cFileName, ".") && std::strcmp(data.cFileName, "..")) ++count;
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return count;
  }
};

// i * 31 alone repeats its low byte every 256 bytes; mixing in i >> 8 makes neighbouring blocks
// differ, so a lost or swapped block is noticed. Byte 0 is 0 and byte 256 is 1.
std::string bodyBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31) ^ (i >> 8));
  return s;
}

// Joins the part in memory and the part in the file. The file is read from its current position,
// so this also checks that the capture left it at the start, and a second call would find the file
// used up.
std::string heldBody(const RequestRecord& record) {
  std::string out(reinterpret_cast<const char*>(record.bodyBuffer), record.bodyBufferLength);
  if (record.bodyFile) {
    char chunk[8192];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, record.bodyFile)) > 0;) out.append(chunk, n);
  }
  return out;
}

struct CaptureCase {
  size_t size;
  size_t held;         // bytes the host already holds
  size_t piece;        // the client sends the rest in pieces of this size
  // Applies only to bodies that go to a file; 0 and negative values set no limit.
  int32_t maxPostData;
  size_t sent;         // bytes the client sends before it closes (all of the rest when 0)
  int expected;
  // Checked only for a successful capture; after a failed one neither buffer nor file may remain.
  bool inFile;
  // Chooses the expected answer of a failed capture: 413 when true, 400 when false.
  bool tooLarge;
};

TEST(BodyCapture, MemoryFileLimitAndEarlyClose) {
  // The rows sit on both sides of 49152 bytes: a body of 49151 stays in memory and one of 49152
  // goes to a file.
  const CaptureCase cases[] = {
      {0, 0, 0, 0, 0, 1, false, false},
      {49151, 0, 1000, 0, 0, 1, false, false},
      {49151, 49151, 0, 0, 0, 1, false, false},
      {49151, 500, 7000, 100, 0, 1, false, false},       // bodies in memory are never limited
      {49152, 0, 1000, 0, 0, 1, true, false},
      {49152, 3000, 10000, 49152, 0, 1, true, false},     // exactly the limit passes
      {49152, 3000, 10000, 49153, 0, 1, true, false},
      {49152, 3000, 10000, 49151, 0, 0, true, true},      // one byte more fails
      {49152, 0, 8192, -1, 0, 1, true, false},
      {60000, 0, 8192, 20000, 0, 0, true, true},
      {49151, 0, 1000, 0, 30000, 0, false, false},        // the client closes early
      {70000, 100, 5000, 0, 50000, 0, true, false},
  };
  TempFolder temp;
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " held " + std::to_string(c.held) + " limit " +
                 std::to_string(c.maxPostData) + " sent " + std::to_string(c.sent));
    globalSettings.maxPostData = c.maxPostData;
    std::string body = bodyBytes(c.size);
    HostCall call;
    call.reqpb("protocol", "HTTP/1.0");
    call.record->contentLength = static_cast<uint32_t>(c.size);
    nshost_session_set_inbuf(call.session, body.data(), static_cast<int>(c.held));
    // c.sent counts from the start of the body, held bytes included. In the last row the host
    // holds 100 and the client sends 50000 - 100 = 49900 before closing, 20000 short of the
    // announced length.
    std::string rest = body.substr(c.held, c.sent ? c.sent - c.held : std::string::npos);
    std::thread client([&] {
      // Rows with a piece of 0 have nothing left to send, so the loop never starts; with bytes
      // remaining, a piece of 0 would never advance.
      for (size_t at = 0; at < rest.size(); at += c.piece) {
        call.sockets.sendFromClient(rest.substr(at, c.piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Closes only the sending direction, so the capture sees the end of the body while the
      // client can still receive the answer.
      if (c.sent) shutdown(call.sockets.client, SD_SEND);
    });
    call.startReadingClient();
    int result = captureRequestBody(call.record.get());
    // The thread uses variables of this loop round by reference, so it has to end before they do,
    // whatever the capture returned.
    client.join();
    EXPECT_EQ(result, c.expected);
    if (result == 1) {
      EXPECT_EQ(call.record->bodyFile != nullptr, c.inFile);
      // An empty body succeeds with neither buffer nor file.
      EXPECT_EQ(call.record->bodyBuffer != nullptr, !c.inFile && c.size > 0);
      EXPECT_EQ(temp.files(), c.inFile ? 1 : 0);
      // A plain comparison keeps bodies of many thousand bytes out of the failure message.
      EXPECT_TRUE(heldBody(*call.record) == body);
      // Only bytes from the socket count here: with 3000 of 49152 held, 46152 are read. A higher
      // figure would mean the capture had read past the body.
      EXPECT_EQ(nshost_bytes_read(call.session), static_cast<long long>(c.size - c.held));  // held bytes first
    } else {
      EXPECT_EQ(call.record->bodyFile, nullptr);
      EXPECT_EQ(call.record->bodyBuffer, nullptr);
      EXPECT_EQ(call.record->bodyBufferLength, 0u);
    }
    // The client's fault is answered as such (the service entry answers): 413 for a body over the
    // limit, 400 for one cut short.
    const int32_t answer = call.record->answerStatus;
    EXPECT_EQ(answer, result == 1 ? 0 : c.tooLarge ? 413 : 400);
    const bool answered = answer != 0 && answerWithStatus(call.record.get(), answer, 0);
    // Freeing the record has to remove its spool file, which the count on the next line confirms.
    call.record.reset();
    EXPECT_EQ(temp.files(), 0);
    const std::string& client_received = call.finish(answered ? REQ_PROCEED : REQ_EXIT);
    const std::string expectedHead = "HTTP/1.1 " + std::to_string(answer != 0 ? answer : 502);
    if (result == 0) EXPECT_EQ(client_received.rfind(expectedHead, 0), 0u) << client_received;
  }
  globalSettings.maxPostData = 0;
}

TEST(BodyCapture, FailedCaptureContactsNoApplication) {
  OS_LibInit(nullptr);
  TempFolder temp;
  testing_app::FakeApplication app({});
  HostCall call;
  call.record->contentLength = 100;
  call.record->bindPath = app.bindPath().c_str();
  call.header("content-length", "100");
  // Ten of the hundred announced bytes, followed by the end of sending, make the body one that was
  // cut short.
  call.sockets.sendFromClient("only ten b");
  shutdown(call.sockets.client, SD_SEND);
  EXPECT_EQ(serveRoutedRequest(call.record.get()), REQ_PROCEED) << "the client's fault, answered 400";
  EXPECT_EQ(call.record->answerStatus, 400);
  // Has to be asked before the pipe is opened below, since that is a connection too.
  EXPECT_FALSE(app.connected());
  call.record.reset();
  // Lets the application's thread end: nobody else will connect.
  std::string name = "\\\\.\\pipe\\FastCGI\\" + app.bindPath();
  win::UniqueFile unblock(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

TEST(BodyCapture, SpoolFileGoesWithTheProcess) {
  // A child run of this test program spools a body and dies before any clean-up.
  if (GetEnvironmentVariableA("FCGI_SPOOL_CHILD", nullptr, 0) > 0) {
    HostCall call;
    call.record->contentLength = 60000;
    std::string body = bodyBytes(60000);
    nshost_session_set_inbuf(call.session, body.data(), 60000);
    // Exit code 7 tells the parent that the body was really captured; any failure before that
    // gives 1. TerminateProcess runs no destructors, so the file cannot have been removed by the
    // record's own clean-up.
    if (captureRequestBody(call.record.get()) == 1) TerminateProcess(GetCurrentProcess(), 7);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  TempFolder temp;
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string command = std::string("\"") + self + "\" --gtest_filter=BodyCapture.SpoolFileGoesWithTheProcess";
  // The child inherits this variable and the TEMP set by TempFolder, so it takes the branch above
  // and spools into the folder the parent counts.
  SetEnvironmentVariableA("FCGI_SPOOL_CHILD", "1");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  win::UniqueProcessInfo child;
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, child.put()));
  // Removed once the child has its own copy, so that a repeated run in this process takes the
  // parent's part again.
  SetEnvironmentVariableA("FCGI_SPOOL_CHILD", nullptr);
  ASSERT_EQ(WaitForSingleObject(child.get().hProcess, 30000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  GetExitCodeProcess(child.get().hProcess, &exitCode);
  EXPECT_EQ(exitCode, 7u);
  // The system closes the dead process's handles, and with them its spool file, a moment later.
  EXPECT_TRUE(fcgitest::waitUntil([&] { return temp.files() == 0; }, fcgitest::kGenerousWaitMs,
                                  "the spool file of the ended process to go"))
      << temp.files() << " files left";
}

TEST(HeaderRelay, LinesBecomeResponseHeaders) {
  HostCall call;
  // These two are already there before the relay, so the checks show that the application's values
  // replace them.
  pblock_nvinsert("content-type", "text/plain", call.request->srvhdrs);
  pblock_nvinsert("Content-Length", "99", call.request->srvhdrs);
  // Covers the special cases: a repeated Content-type keeps the last value, both cookies stay, and
  // Status sets the request's status. Blanks after the colon are dropped but a tab is kept, a
  // blank before the colon becomes part of the name, and a line without a colon is ignored.
  std::string lines =
      "Content-type: a/one\r\ncontent-TYPE: b/two\r\nSet-Cookie: x=1\r\nset-cookie: y=2\r\nStatus: 404 Not Found\r\n"
      "Content-Length: 12\r\nX-Thing:   value\r\nX-Tab:\tv\r\nContent-Type : text/plain\r\nstray text\r\n\r\n";
  std::vector<char> writable(lines.begin(), lines.end());
  writable.push_back('\0');
  // The 200 passed here gives way to the Status line in the text, hence the 404 below.
  sendHeaders(call.record.get(), "200 OK", writable.data());
  pblock* h = call.request->srvhdrs;
  EXPECT_EQ(call.request->status, 404);
  EXPECT_STREQ(pblock_findval("content-type", h), "b/two");
  EXPECT_STREQ(pblock_findval("Content-Length", h), "12");
  EXPECT_STREQ(pblock_findval("X-Thing", h), "value");
  EXPECT_STREQ(pblock_findval("X-Tab", h), "\tv");
  EXPECT_STREQ(pblock_findval("Content-Type ", h), "text/plain");
  EXPECT_EQ(pblock_findval("stray text", h), nullptr);
  char* cookie = pblock_findval("set-cookie", h);
  ASSERT_NE(cookie, nullptr);
  EXPECT_STREQ(cookie, "x=1");
  // pblock_findval shows only the first of several equal names, so the first cookie is taken out
  // to reach the second. The removed entry then belongs to the caller and is freed here.
  param_free(pblock_remove("set-cookie", h));
  EXPECT_STREQ(pblock_findval("set-cookie", h), "y=2");
}

TEST(HeaderRelay, NoContentTypeGivesTextHtmlAndStatusFromTheText) {
  HostCall call;
  // The type set beforehand must not survive: with no Content-Type from the application the result
  // is text/html.
  pblock_nvinsert("content-type", "text/plain", call.request->srvhdrs);
  // Bare line feeds must work as line ends as well as the CRLF of the test above.
  char lines[] = "X: 1\n\n";
  sendHeaders(call.record.get(), "302 Moved", lines);
  EXPECT_STREQ(pblock_findval("content-type", call.request->srvhdrs), "text/html");
  EXPECT_EQ(call.request->status, 302);
}

}  // namespace
