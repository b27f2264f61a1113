// nshttpd: a small HTTP/1.1 server that runs one NSAPI module.
//
//   lobby (lobby.h): accept, wait on every connection between requests and collect each head
//     (head time-out, 16 KiB) without a worker ─ whole head ─> a worker: parse ─> Session/Request
//       via ns-httpd40.dll ─> AuthTrans, Service ─> nshost_finish_response ─> the next pipelined
//       request, or back to the lobby (kept: to wait for the next one; ended: to linger and close)
//
// The process ends only through ExitProcess, so that the module's unload (which stops its pools)
// runs with the process end. A stop (Ctrl-C, or the end of standard input with
// --exit-on-stdin-eof) comes first: the listener closes, so new connections are refused, and the
// requests in flight get up to the module's FCGIStopTimeout() seconds to finish; whatever is
// still in flight then is cut by the process end. A second stop ends the process at once.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/http_parser.h"
#include "host/lobby.h"
#include "host/nshost.h"
#include "os_win32/unique_handles.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSendTimeoutMs = 60000;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// The module's status page, served at --status URI.
constexpr char kStatusFunction[] = "FCGIStatusHandler";
// How long, in seconds, the requests in flight may take at a stop; without it, kStopTimeoutSeconds.
constexpr char kStopTimeoutFunction[] = "FCGIStopTimeout";
constexpr unsigned long kStopTimeoutSeconds = 30;
using StopTimeoutFunction = unsigned long (*)(void);
// Asks the module to read its configuration again (the line "reload" on standard input).
constexpr char kReloadFunction[] = "FCGIReload";
using ReloadFunction = void (*)(void);

nshost::ServerOptions options;
std::string docroot;
nsapi_service_fn serviceFunction = nullptr;
nsapi_service_fn statusFunction = nullptr;
nsapi_service_fn authTransFunction = nullptr;
StopTimeoutFunction stopTimeoutFunction = nullptr;
ReloadFunction reloadFunction = nullptr;
nshost::Lobby* lobby = nullptr;
// Set once a stop has begun: a connection then ends after the response in progress.
std::atomic<bool> stopBegun{false};

[[noreturn]] void endProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::ExitProcess(0);
}

void announce(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The requests in flight finish (up to the bound) before the process ends; new ones are refused.
[[noreturn]] void stopServer() {
  if (stopBegun.exchange(true)) endProcess();
  const unsigned long bound = stopTimeoutFunction ? stopTimeoutFunction() : kStopTimeoutSeconds;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(bound);
  // The lobby closes the listener within one turn of its loop: the line below says so only after.
  const size_t inFlight = nshost::beginStop(lobby, std::max(deadline, Clock::now() + std::chrono::seconds(5)));
  announce("stopping: new connections are refused; requests in flight: " + std::to_string(inFlight) + ", given up to " +
           std::to_string(bound) + " s to finish");
  const size_t open = nshost::waitForConnectionsToEnd(lobby, deadline);
  if (open == 0)
    announce("stopped: every request in flight finished");
  else
    announce("stopped after " + std::to_string(bound) + " s: " + std::to_string(open) +
             " connections still open are cut");
  endProcess();
}

// Runs in a thread of its own; Ctrl-C, Ctrl-Break and closing the console all stop the server.
BOOL WINAPI onConsoleControl(DWORD) { stopServer(); }

// One line of standard input: "reload" has the module read its configuration again; any other
// line is ignored. Whoever can write there runs the server already.
void obeyInputLine(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line != "reload") return;
  if (!reloadFunction) {
    announce("reload: the module has no " + std::string(kReloadFunction));
    return;
  }
  reloadFunction();
  announce("reload: asked of the module");
}

// Reads standard input line by line; at its end the server stops when `stopAtEnd`.
void watchStandardInput(bool stopAtEnd) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[256];
  DWORD got = 0;
  std::string line;
  while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got; ++i) {
      if (buffer[i] != '\n') {
        if (line.size() < sizeof buffer) line += buffer[i];
        continue;
      }
      obeyInputLine(std::move(line));
      line.clear();
    }
  }
  if (stopAtEnd) stopServer();
}

bool sendAll(SOCKET s, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int sent = ::send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Whether bytes (or the client's close) are there within `limit`; zero: at this moment.
bool waitReadable(SOCKET s, Clock::duration limit) {
  if (limit < Clock::duration::zero()) return false;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval tv{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
  return ::select(0, &readable, nullptr, nullptr, &tv) == 1;
}

// What fits in the socket's send buffer at once goes out; the rest is dropped. For the lobby
// thread, which must never wait on one client.
void sendWithoutWaiting(SOCKET s, const std::string& bytes) {
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return;
  ::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
  nonBlocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
}

bool isExistingFile(const std::string& path) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string peerAddress(SOCKET s) {
  sockaddr_in peer{};
  int size = sizeof peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "127.0.0.1";
  char text[INET_ADDRSTRLEN] = "127.0.0.1";
  ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), size, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  return text;
}

// Serves the requests of one client connection in turn, in whichever worker its whole heads
// reach; the lobby collects each head's bytes, so no worker ever waits for one.
//
// The head's own deadline runs from the first byte of it other than blank lines (blank lines
// before a request do not start it, and do not restart the wait for the request either): until
// then the connection waits as an idle one, which holds nothing but its poll entry, and its wait
// has its own bound. From accept the head deadline would close slow-to-start yet honest clients
// early; from the last byte, a trickle would never end. Bytes that came while the previous
// request was served start it when that response is done.
class Connection : public nshost::Conversation {
 public:
  explicit Connection(SOCKET s) : socket_(s), clientIp_(peerAddress(s)) { startWaiting(timeout()); }

  SOCKET socket() const override { return socket_.get(); }
  Clock::time_point waitDeadline() const override { return headBegun_ ? headDeadline_ : idleDeadline_; }

  nshost::Arrival collectArrived() override {
    if (!receiveSome()) return nshost::Arrival::Closed;
    return headReady() ? nshost::Arrival::HeadReady : nshost::Arrival::Waiting;
  }

  void expire() override {
    if (headBegun_) sendWithoutWaiting(socket_.get(), nshost::simpleResponse(408, false));
  }

  bool serveArrived() override {
    while (headReady()) {
      if (!serveOneRequest() || stopBegun.load(std::memory_order_acquire)) return false;
      startWaiting(std::min<Clock::duration>(timeout(), std::chrono::seconds(nshost::kIdleSecondsBetweenRequests)));
      // A next request already here keeps the worker, which saves it the trip through the lobby;
      // anything less goes back there at once.
      if (!headReady() && waitReadable(socket_.get(), Clock::duration::zero()) && !receiveSome()) return false;
    }
    return true;
  }

 private:
  win::UniqueSocket socket_;
  std::string clientIp_;
  std::string pending_;  // bytes received and not yet handed to a request
  nshost::HeadEndFinder headEnd_;
  size_t headLength_ = nshost::kHeadIncomplete;  // of the head at the start of `pending_`, once whole
  bool headBegun_ = false;
  Clock::time_point idleDeadline_;
  Clock::time_point headDeadline_;

  static Clock::duration timeout() { return std::chrono::seconds(options.timeoutSeconds); }

  // The wait for the next request begins: it may last `limit`, and the head's deadline starts
  // anew (at once when bytes of it are here already).
  void startWaiting(Clock::duration limit) {
    idleDeadline_ = Clock::now() + limit;
    headBegun_ = false;
    headEnd_.reset();
    headLength_ = nshost::kHeadIncomplete;
    noteHeadBytes();
  }

  void noteHeadBytes() {
    if (headLength_ == nshost::kHeadIncomplete) headLength_ = headEnd_.find(pending_);
    if (headBegun_ || pending_.find_first_not_of("\r\n") == std::string::npos) return;
    headBegun_ = true;
    headDeadline_ = Clock::now() + std::chrono::seconds(options.headTimeoutSeconds);
  }

  // A whole head, or more bytes than one may hold: either is for a worker, which answers at once.
  bool headReady() const { return headLength_ != nshost::kHeadIncomplete || pending_.size() > nshost::kMaxHeadBytes; }

  // One receive into `pending_` of bytes that are there; false when the client closed or failed.
  bool receiveSome() {
    char buffer[8192];
    int got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
    noteHeadBytes();
    return true;
  }

  // Reads and decodes a chunked body whole, within the time-out plus 1 s for every
  // kMinBodyBytesPerSecond received. Then `pending_` begins with the decoded body and `head`
  // announces its length, so the request goes on as one with a Content-Length. 0, the status to
  // refuse it with, or -1 when the client closed or was too slow.
  int takeChunkedBody(nshost::RequestHead& head) {
    nshost::ChunkedBodyDecoder decoder;
    std::string body;
    Clock::time_point start = Clock::now();
    uint64_t received = 0;
    bool continued = false;
    while (true) {
      size_t used = decoder.feed(pending_, body);
      received += used;
      pending_.erase(0, used);
      switch (decoder.status()) {
        case nshost::ChunkedBodyDecoder::Status::Done:
          head.contentLength = body.size();
          head.headers.push_back(nshost::HeaderField{"content-length", std::to_string(body.size())});
          pending_.insert(0, body);
          return 0;
        case nshost::ChunkedBodyDecoder::Status::Bad: return 400;
        case nshost::ChunkedBodyDecoder::Status::TooLarge: return 413;
        case nshost::ChunkedBodyDecoder::Status::NeedMore: break;
      }
      if (head.expectContinue && !continued && !(continued = sendAll(socket_.get(), kContinue))) return -1;
      Clock::time_point deadline = start + std::chrono::milliseconds(nshost::bodyTimeLimitMs(received, options.timeoutSeconds));
      if (!waitReadable(socket_.get(), deadline - Clock::now()) || !receiveSome()) return -1;
    }
  }

  bool refuse(int status) {
    sendAll(socket_.get(), nshost::simpleResponse(status, false));
    return false;
  }

  bool serveOneRequest() {
    size_t headEnd = headLength_;
    if (headEnd == nshost::kHeadIncomplete || headEnd > nshost::kMaxHeadBytes) return refuse(431);
    nshost::ParsedRequest parsed = nshost::parseRequestHead(std::string_view(pending_).substr(0, headEnd));
    pending_.erase(0, headEnd);
    if (parsed.status) return refuse(parsed.status);
    if (parsed.head.chunked) {
      int status = takeChunkedBody(parsed.head);
      if (status > 0) return refuse(status);
      if (status < 0) return false;
    }
    nshost::DecodedPath decoded = nshost::decodeRequestPath(parsed.head.uri);
    if (decoded.status) return refuse(decoded.status);
    if (!options.statusUri.empty() && decoded.path == options.statusUri)
      return runModule(parsed.head, decoded.path, kStatusFunction, statusFunction);
    std::string document;
    if (options.serveStatic && isStaticDocument(parsed.head, decoded.path, document))
      return serveDocument(parsed.head, document);
    return runModule(parsed.head, decoded.path, options.service.c_str(), serviceFunction);
  }

  // With --static, a bodiless GET or HEAD of an existing document of a known type (or of a
  // folder holding index.html) is answered by the server; everything else goes to the module.
  static bool isStaticDocument(const nshost::RequestHead& head, const std::string& decodedPath,
                               std::string& document) {
    if ((head.method != "GET" && head.method != "HEAD") || head.contentLength > 0) return false;
    nshost::TranslatedPath translated = nshost::splitPathInfo(docroot, decodedPath, isExistingFile);
    if (!translated.pathInfo.empty()) return false;
    document = translated.path;
    if (document.back() == '/') document += "index.html";
    return nshost::staticContentType(document) && isExistingFile(document);
  }

  bool serveDocument(const nshost::RequestHead& head, const std::string& document) {
    win::UniqueFile file(::CreateFileA(document.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size)) return refuse(404);
    nshost::ResponseInput input;
    input.requestMinorVersion = head.minorVersion;
    input.headRequest = head.method == "HEAD";
    input.clientKeepAlive = head.clientKeepAlive;
    input.headers = {{"Content-Type", nshost::staticContentType(document)},
                     {"Content-Length", std::to_string(size.QuadPart)}};
    nshost::ResponsePlan plan = nshost::planResponse(input);
    if (!sendAll(socket_.get(), plan.head)) return false;
    if (input.headRequest) return plan.keepAlive;
    std::string chunk(65536, '\0');
    long long left = size.QuadPart;
    DWORD got = 0;
    while (left > 0 && ::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got > 0) {
      if (!sendAll(socket_.get(), chunk.substr(0, std::min<long long>(got, left)))) return false;
      left -= got;
    }
    return left <= 0 && plan.keepAlive;
  }

  void fillRequest(Request* rq, const nshost::RequestHead& head, const std::string& decodedPath) {
    pblock_nvinsert("method", head.method.c_str(), rq->reqpb);
    pblock_nvinsert("uri", head.uri.c_str(), rq->reqpb);
    pblock_nvinsert("protocol", head.protocol.c_str(), rq->reqpb);
    if (head.hasQuery) pblock_nvinsert("query", head.query.c_str(), rq->reqpb);
    pblock_nvinsert("clf-request", head.requestLine.c_str(), rq->reqpb);
    for (const nshost::HeaderField& field : head.headers)
      pblock_nvinsert(field.name.c_str(), field.value.c_str(), rq->headers);
    nshost::TranslatedPath translated = nshost::splitPathInfo(docroot, decodedPath, isExistingFile);
    pblock_nvinsert("path", translated.path.c_str(), rq->vars);
    pblock_nvinsert("ntrans-base", docroot.c_str(), rq->vars);
    if (!translated.pathInfo.empty()) pblock_nvinsert("path-info", translated.pathInfo.c_str(), rq->vars);
  }

  // `service` (named `serviceName`) serves the request, after the module's AuthTrans function.
  bool runModule(const nshost::RequestHead& head, const std::string& decodedPath, const char* serviceName,
                 nsapi_service_fn service) {
    // The inbuf holds only this request's body; bytes of a pipelined request stay here.
    size_t held = static_cast<size_t>(std::min<uint64_t>(head.contentLength, pending_.size()));
    long long remaining = static_cast<long long>(head.contentLength - held);
    if (head.expectContinue && remaining > 0 && !sendAll(socket_.get(), kContinue))
      return false;
    Session* sn = nshost_session_create(socket_.get(), clientIp_.c_str());
    nshost_session_set_inbuf(sn, pending_.data(), static_cast<int>(held));
    nshost_session_set_body_remaining(sn, remaining);
    nshost_session_set_body_deadline(sn, nshost::bodyTimeLimitMs(head.contentLength, options.timeoutSeconds));
    pending_.erase(0, held);
    Request* rq = nshost_request_create();
    fillRequest(rq, head, decodedPath);
    pblock* parameters = __nsapi30_table->f_pblock_create(1);
    pblock_nvinsert("fn", serviceName, parameters);

    int result = REQ_PROCEED;
    if (authTransFunction) {
      int authResult = authTransFunction(parameters, sn, rq);
      if (authResult != REQ_PROCEED && authResult != REQ_NOACTION) result = authResult;
    }
    if (result == REQ_PROCEED) result = service(parameters, sn, rq);
    bool keepAlive = nshost_finish_response(sn, rq, result) != 0;

    __nsapi30_table->f_pblock_free(parameters);
    nshost_request_free(rq);
    nshost_session_free(sn);
    return keepAlive;
  }
};

bool overrideLocalMachine(const std::string& root, win::UniqueRegKey& key) {
  LONG rc = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, root.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr);
  if (rc != ERROR_SUCCESS) return false;
  return ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, key.get()) == ERROR_SUCCESS;
}

bool absoluteDirectory(const std::string& path, std::string& out) {
  char full[MAX_PATH * 4];
  DWORD n = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return false;
  DWORD attributes = ::GetFileAttributesA(full);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  out = nshost::normalizeDocroot(full);
  return true;
}

// Sockets are inheritable by default, and the module starts processes that inherit handles: a
// child holding the listener would keep the port bound after the server ends, and one holding a
// client socket would keep that connection open after the server closed it.
void keepToThisProcess(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// 0, or the Winsock error that stopped it.
int bindLoopback(int port, win::UniqueSocket& listener, int& boundPort) {
  listener.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener) return ::WSAGetLastError();
  keepToThisProcess(listener.get());
  BOOL exclusive = TRUE;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return ::WSAGetLastError();
  int size = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return ::WSAGetLastError();
  boundPort = ntohs(address.sin_port);
  return 0;
}

// A port held exclusively by another socket is refused with WSAEACCES rather than WSAEADDRINUSE.
bool isPortInUse(int error) { return error == WSAEADDRINUSE || error == WSAEACCES; }

void prepareClientSocket(SOCKET s) {
  keepToThisProcess(s);
  BOOL noDelay = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  DWORD sendTimeout = kSendTimeoutMs;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeout), sizeof sendTimeout);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "nshttpd: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  nshost::ParsedOptions parsed = nshost::parseServerOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok) {
    std::fprintf(stderr, "nshttpd: %s\n%s", parsed.error.c_str(), nshost::usageText().c_str());
    return 2;
  }
  options = parsed.options;
  if (options.help) {
    std::fputs(nshost::usageText().c_str(), stdout);
    return 0;
  }

  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("Winsock did not start");
  win::UniqueRegKey registryRoot;
  if (!options.registryRoot.empty() && !overrideLocalMachine(options.registryRoot, registryRoot))
    return fail("cannot redirect HKEY_LOCAL_MACHINE to " + options.registryRoot);
  if (!absoluteDirectory(options.docroot, docroot)) return fail("no such directory: " + options.docroot);

  win::UniqueSocket listener;
  int port = 0;
  if (int error = bindLoopback(options.port, listener, port)) {
    if (!isPortInUse(error))
      return fail("cannot bind 127.0.0.1:" + std::to_string(options.port) + " (error " + std::to_string(error) + ")");
    fail("port " + std::to_string(options.port) + " is in use (another program holds it); choose another with --port");
    return nshost::kExitPortInUse;
  }
  nshost_configure(docroot.c_str(), port, "localhost");

  // Loaded, never freed: the module's unload belongs to the process end.
  HMODULE module = ::LoadLibraryA(options.module.c_str());
  if (!module) return fail("cannot load " + options.module + " (error " + std::to_string(::GetLastError()) + ")");
  // The module reads its configuration only while it loads. Undo the redirection now: the rest of
  // the process (CryptoAPI among it) finds its own settings under the real HKEY_LOCAL_MACHINE.
  if (registryRoot) ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  serviceFunction = reinterpret_cast<nsapi_service_fn>(::GetProcAddress(module, options.service.c_str()));
  if (!serviceFunction) return fail(options.module + " has no function " + options.service);
  if (!options.statusUri.empty()) {
    statusFunction = reinterpret_cast<nsapi_service_fn>(::GetProcAddress(module, kStatusFunction));
    if (!statusFunction) return fail(options.module + " has no function " + kStatusFunction + " for --status");
  }
  if (!options.authtrans.empty())
    authTransFunction = reinterpret_cast<nsapi_service_fn>(::GetProcAddress(module, options.authtrans.c_str()));
  stopTimeoutFunction = reinterpret_cast<StopTimeoutFunction>(::GetProcAddress(module, kStopTimeoutFunction));
  reloadFunction = reinterpret_cast<ReloadFunction>(::GetProcAddress(module, kReloadFunction));

  if (::listen(listener.get(), SOMAXCONN) != 0) return fail("cannot listen");
  // The listener is the lobby's from here on, which closes it at the stop.
  lobby = nshost::openLobby(listener.release(), [](SOCKET client) -> std::unique_ptr<nshost::Conversation> {
    prepareClientSocket(client);
    return std::make_unique<Connection>(client);
  });
  if (!lobby) return fail("cannot make the lobby's wake-up socket");
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
  std::thread(watchStandardInput, options.exitOnStdinEof).detach();

  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  nshost::runLobby(lobby, options.threads);
}
