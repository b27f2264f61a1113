// The host's HTTP/1.x request reader and response framing, as pure functions over bytes.
//
//   socket bytes ──> findHeadEnd ──> parseRequestHead ──> RequestHead ──> decodeRequestPath
//                    (or > 16 KiB: 431)   (400/411/413/417/505)             (400 on traversal)
//                                                                               │
//                                          splitPathInfo(docroot, path, isFile) ┘
//
//   srvhdrs + status ──> planResponse ──> ResponsePlan {status line and headers, framing, keep-alive}
//
// Nothing here touches a socket or a file: the server (nshttpd.cpp) and the host library
// (nsapi_table.cpp) are thin shells around these rules, and the native build fuzzes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nshost {

// The whole request head (request line, header lines, blank line) must fit in this.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
// Request bodies are counted in 32 bits by the module; a longer announced body is refused.
inline constexpr uint64_t kMaxContentLength = 0xFFFFFFFFull;

inline constexpr size_t kHeadIncomplete = static_cast<size_t>(-1);

// Index just past the blank line that ends the head, or kHeadIncomplete. Lines end with LF,
// optionally preceded by CR; blank lines before the request line are skipped, as HTTP asks.
size_t findHeadEnd(std::string_view bytes);

// findHeadEnd over bytes that only grow at their end between calls (a head collected receive by
// receive): each call resumes where the last one stopped, so every byte is looked at once
// however finely the head trickles in. reset() when the bytes are replaced or cut, and after
// an end was found.
class HeadEndFinder {
 public:
  size_t find(std::string_view bytes);
  void reset() { *this = HeadEndFinder(); }

 private:
  size_t lineStart_ = 0;  // where the line not yet ended begins
  size_t scanFrom_ = 0;   // where the search for its end resumes
  bool sawRequestLine_ = false;
};

struct HeaderField {
  std::string name;   // lower-cased
  std::string value;  // trimmed; repeated fields joined
};

struct RequestHead {
  std::string method;
  std::string requestLine;  // the request line as received, without its line end
  std::string uri;          // the path part of the target, still percent-encoded
  bool hasQuery = false;    // a "?" was present (the query may still be empty)
  std::string query;
  std::string protocol;     // "HTTP/1.0", "HTTP/1.1"
  int minorVersion = 0;
  std::vector<HeaderField> headers;  // in order of first appearance
  bool hasContentLength = false;
  uint64_t contentLength = 0;
  bool chunked = false;  // "Transfer-Encoding: chunked": the body's length is learnt by decoding it
  bool clientKeepAlive = false;  // what the protocol version and Connection ask for
  bool expectContinue = false;

  const std::string* header(std::string_view lowerName) const;
};

struct ParsedRequest {
  int status = 0;  // 0 when the head is acceptable, else the error status to answer with
  RequestHead head;
};

// Whether the client lets the connection carry another request: HTTP/1.1 unless
// "Connection: close", HTTP/1.0 only with "Connection: keep-alive". `connection` may be null.
bool clientWantsKeepAlive(int minorVersion, const char* connection);

// `head` holds the bytes up to findHeadEnd's result (longer input is cut there).
ParsedRequest parseRequestHead(std::string_view head);

// A chunked request body is decoded whole before the module sees the request, which then looks
// as if it had come with a Content-Length: at most this many data bytes (else 413).
inline constexpr size_t kMaxChunkedBodyBytes = 4 * 1024 * 1024;

// Takes a chunked body apart as its bytes arrive: chunk-size lines (extensions ignored, lines
// ending in LF or CR LF), data, the last chunk and the trailer fields (dropped). Each line may be
// at most kMaxChunkLineBytes long, and the trailer at most kMaxHeadBytes.
class ChunkedBodyDecoder {
 public:
  enum class Status { NeedMore, Done, Bad, TooLarge };
  static constexpr size_t kMaxChunkLineBytes = 4096;

  explicit ChunkedBodyDecoder(size_t maxBodyBytes = kMaxChunkedBodyBytes) : maxBody_(maxBodyBytes) {}
  // Appends the data in `bytes` to `body`; returns how many bytes of `bytes` belong to the body
  // (all of them until the end is found: the rest is the next request's).
  size_t feed(std::string_view bytes, std::string& body);
  Status status() const { return status_; }
  uint64_t decoded() const { return decoded_; }

 private:
  enum class Expect { SizeLine, Data, DataEnd, Trailer };
  void takeLine(std::string_view line);
  Status sizeLine(std::string_view line);

  size_t maxBody_;
  Status status_ = Status::NeedMore;
  Expect expect_ = Expect::SizeLine;
  std::string line_;       // a line begun in an earlier feed
  uint64_t remaining_ = 0;  // of the chunk's data
  uint64_t decoded_ = 0;
  size_t trailerBytes_ = 0;
};

struct DecodedPath {
  int status = 0;  // 0, or 400
  std::string path;
};

// Percent-decodes the URI path and refuses what could leave the document root or confuse
// Windows path handling: ".." segments, NUL, backslashes, bad escapes.
DecodedPath decodeRequestPath(std::string_view rawPath);

struct TranslatedPath {
  std::string path;      // docroot + the decoded path, or up to the first existing file
  std::string pathInfo;  // what follows that file; empty when none
};

// `docroot` is an absolute path with forward slashes and no trailing slash; `decodedPath`
// starts with "/". The first prefix of the path (at a "/" boundary) that names an existing
// file ends "path"; the rest is "path-info".
TranslatedPath splitPathInfo(std::string_view docroot, std::string_view decodedPath,
                             const std::function<bool(const std::string&)>& isFile);

// An absolute Windows path in the host's form: forward slashes, no trailing slash
// (a drive root keeps its slash only when nothing follows: "Z:/" stays, "Z:/work/" -> "Z:/work").
std::string normalizeDocroot(std::string_view absolutePath);

const char* reasonPhrase(int status);

// The content type of a document that nshttpd --static serves itself (by the file name's
// extension, any letter case), or null: everything else goes to the module.
const char* staticContentType(std::string_view path);

enum class BodyFraming {
  None,        // no body may follow (HEAD, 1xx, 204, 304)
  Length,      // the content-length header gives the length
  Chunked,     // HTTP/1.1 chunked coding
  UntilClose,  // the body ends when the connection closes
};

struct ResponseInput {
  int status = 200;
  const char* reason = nullptr;  // null: the host's own phrase
  int requestMinorVersion = 1;
  bool headRequest = false;
  bool clientKeepAlive = true;
  std::vector<std::pair<std::string, std::string>> headers;  // srvhdrs, in insertion order
};

struct ResponsePlan {
  int status = 0;          // what goes on the wire (502 for an impossible status)
  std::string head;        // status line, headers, blank line
  BodyFraming framing = BodyFraming::UntilClose;
  uint64_t contentLength = 0;  // for BodyFraming::Length
  bool keepAlive = false;
};

// The status line and headers the host sends for a module's response, and how its body is
// framed. Hop-by-hop fields ("connection", "transfer-encoding", "keep-alive") belong to the
// host and are dropped from srvhdrs; so are fields whose name is not a token or whose value
// holds CR, LF or NUL (they would split the response). Only the first valid
// "content-length" (any letter case) counts; the others are dropped.
ResponsePlan planResponse(const ResponseInput& input);

// A complete short response with a text body, from the host itself (errors, 502).
std::string simpleResponse(int status, bool keepAlive, bool headRequest = false);

// "1a2b\r\n": the line that opens a chunk of `size` bytes.
std::string chunkHeader(size_t size);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// nshttpd's time limits, around its --timeout (`timeoutSeconds`) and --head-timeout
// (`headTimeoutSeconds`):
//   a new connection waits up to timeoutSeconds for its first request, a kept one up to
//   kIdleSecondsBetweenRequests (at most timeoutSeconds) for the next; those waits hold no worker;
//   a head must be whole within headTimeoutSeconds of its first bytes other than blank lines
//   (else 408); it is collected without a worker, which only takes a whole head;
//   a body must be whole within bodyTimeLimitMs of the end of its head (else the connection ends).
inline constexpr int kIdleSecondsBetweenRequests = 5;
// The slowest average rate at which a body may arrive, beyond the grace of the time-out: a
// client that trickles a body holds its worker for a bounded time, however large the body.
inline constexpr uint64_t kMinBodyBytesPerSecond = 16 * 1024;

// The time-out, plus one second for every kMinBodyBytesPerSecond bytes of the announced body
// (rounded up).
long long bodyTimeLimitMs(uint64_t contentLength, int timeoutSeconds);

// nshttpd's command line.
struct ServerOptions {
  int port = -1;
  std::string docroot;
  std::string module;
  std::string service = "FCGIServiceHandler";
  std::string authtrans = "FCGIAuthTransHandler";
  // Requests for this path (decoded, without the query) go to the module's status function;
  // empty: none do.
  std::string statusUri;
  int threads = 16;
  int timeoutSeconds = 30;
  int headTimeoutSeconds = 5;
  std::string registryRoot;
  bool exitOnStdinEof = false;
  bool serveStatic = false;
  bool help = false;  // --help or -h: print the usage and exit; nothing else is required then
};

struct ParsedOptions {
  bool ok = false;
  std::string error;
  ServerOptions options;
};

ParsedOptions parseServerOptions(const std::vector<std::string>& args);

// nshttpd's exit status when the port it was given is held by another socket.
inline constexpr int kExitPortInUse = 3;

// What nshttpd --help prints: the options, the time limits and the exit statuses.
std::string usageText();

}  // namespace nshost
