/*
 * Turns the bytes of an HTTP/1.x request into a RequestHead and a module's answer into a response
 * head, working on memory alone. HeadEndFinder tells when a head is whole; parseRequestHead then
 * splits it into lines, fills the head field by field and last applies the rules that need all
 * fields together. The request parsing steps return 0 to go on or the HTTP status to refuse with,
 * and the first refusal ends the parse. ChunkedBodyDecoder keeps its place between feeds, so a
 * body may arrive in any cuts. planResponse filters the module's headers and chooses how the
 * body's end is marked. The command line is parsed here too.
 */
#include "host/http_parser.h"

#include <cstdio>
#include <cstdlib>

namespace nshost {
namespace {

// Setting bit 0x20 folds capitals onto small letters, so one range test serves both. The
// neighbours stay outside it: '@' becomes '`' and '[' becomes '{'. Bytes from 0x80 up match
// nothing, which is why the parameter is unsigned.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is no token, so a header line that starts with its colon, or a request line that
// starts with a space, is refused here.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Folds A to Z only and ignores the locale, so names compare the same way whatever the process has
// set.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Strips spaces and tabs only; a CR or another control character stays in the view for the later
// checks to find. The result points into the caller's text and lives no longer than it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each` with every comma-separated element of a field value, trimmed, empties skipped.
template <typename Each>
void forEachListElement(std::string_view value, Each each) {
  while (true) {
    // Without a comma, substr(0, npos) is the whole rest, so the last element is delivered before
    // the loop returns. "a,,b" calls each for "a" and "b"; an empty value calls it not at all.
    size_t comma = value.find(',');
    std::string_view element = trimmed(value.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Splits `head` into lines without their line ends; a CR anywhere but before LF is refused,
// since peers disagree on what a bare CR means.
bool splitLines(std::string_view head, std::vector<std::string_view>& lines) {
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    // Just one CR is taken off, so "abc\r\r\n" still holds one and is refused by the next check. A
    // line ended by a bare LF is accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return false;
    // The lines are views into the caller's bytes, which must outlive them. Empty lines are kept,
    // because parseRequestHead finds the start and the end of the head by them.
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return true;
}

// Exactly eight characters, with one digit on each side of the dot. "HTTP/1.1" stores minor 1 and
// returns 0, "HTTP/2.0" gives 505 and "HTTP/1.10" gives 400. minor is written only on success.
int parseVersion(std::string_view protocol, int& minor) {
  if (protocol.size() != 8 || protocol.substr(0, 5) != "HTTP/" || protocol[6] != '.') return 400;
  char major = protocol[5], minorDigit = protocol[7];
  if (major < '0' || major > '9' || minorDigit < '0' || minorDigit > '9') return 400;
  if (major != '1') return 505;
  minor = minorDigit - '0';
  return 0;
}

// Origin form "/path?query", or absolute form "http://authority/path?query".
int splitTarget(std::string_view target, RequestHead& head) {
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) return 400;
  if (target.size() > 7 && equalsIgnoringCase(target.substr(0, 7), "http://")) {
    size_t slash = target.find_first_of("/?", 7);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return 400;
  }
  if (target.empty() || target.front() != '/') return 400;
  // The fragment goes before the query is looked for, so a '?' behind the '#' does not count:
  // "/a#b?c" gives the uri "/a" and no query.
  size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  size_t question = target.find('?');
  head.uri = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    // hasQuery keeps "/a?" apart from "/a": both have an empty query, but only the first has the
    // question mark. The uri is stored still percent-encoded; decodeRequestPath does the decoding.
    head.hasQuery = true;
    head.query = std::string(target.substr(question + 1));
  }
  return 0;
}

int parseRequestLine(std::string_view line, RequestHead& head) {
  // Stored before any check, so the line is there even when the request is refused.
  head.requestLine = std::string(line);
  size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return 400;
  size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return 400;
  // Exactly two spaces are allowed. "GET  / HTTP/1.1" has its second space right after the first
  // and a third behind the slash, so it ends here with 400.
  if (line.find(' ', secondSpace + 1) != std::string_view::npos) return 400;
  std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string_view protocol = line.substr(secondSpace + 1);
  if (!isToken(method)) return 400;
  if (int status = parseVersion(protocol, head.minorVersion)) return status;
  if (int status = splitTarget(target, head)) return status;
  head.method = std::string(method);
  head.protocol = std::string(protocol);
  return 0;
}

// Every Content-Length element must be the same decimal number (a repeated field or a list
// of equal values is a common proxy artefact); anything else could desynchronise the stream.
// A leading zero is refused too: "010" is ten to some peers and eight to others.
int addContentLength(std::string_view value, RequestHead& head) {
  int status = 0;
  bool sawElement = false;
  forEachListElement(value, [&](std::string_view element) {
    sawElement = true;
    // forEachListElement cannot be stopped early, so once an element has failed the others are
    // passed over and the first failure stands.
    if (status) return;
    // Nineteen digits are at most 10^19 - 1, which fits in 64 bits, so the sum below cannot
    // overflow. A longer run of digits is a number too large (413); anything else that long is
    // malformed (400).
    if (element.size() > 19) {
      bool allDigits = true;
      for (char c : element) allDigits = allDigits && c >= '0' && c <= '9';
      status = allDigits ? 413 : 400;
      return;
    }
    if (element.size() > 1 && element.front() == '0') {
      status = 400;
      return;
    }
    uint64_t n = 0;
    for (char c : element) {
      if (c < '0' || c > '9') {
        status = 400;
        return;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Compares with the elements and fields seen before: "5, 5" passes, and "5, 6" or a later
    // field with 6 gives 400. The head is written only once the whole element has proved to be
    // digits.
    if (head.hasContentLength && head.contentLength != n) {
      status = 400;
      return;
    }
    head.hasContentLength = true;
    head.contentLength = n;
  });
  // A value that is empty or holds only commas names no length, and is refused instead of being
  // taken as zero.
  if (!sawElement) return 400;
  return status;
}

// Keeps one entry for each name, which is what lets RequestHead::header return the first match. A
// repeated field is joined to the earlier one: "a" and "b" become "a, b", but "a; b" for cookies,
// whose own separator is the semicolon. An empty repeat adds no separator. The name must already
// be in lower case.
void addField(std::string name, std::string_view value, RequestHead& head) {
  for (HeaderField& field : head.headers) {
    if (field.name != name) continue;
    if (!value.empty()) {
      if (!field.value.empty()) field.value += (name == "cookie") ? "; " : ", ";
      field.value += value;
    }
    return;
  }
  head.headers.push_back(HeaderField{std::move(name), std::string(value)});
}

// Control characters (all but the tab) have no place in a field value; passed on, they would
// reach applications, logs and terminals as they are.
bool isCleanFieldValue(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Only "chunked" is understood, once (else 501).
int addTransferEncoding(std::string_view value, RequestHead& head) {
  // The whole value is compared, so "gzip, chunked" gives 501, as does a second Transfer-Encoding
  // field.
  if (head.chunked || !equalsIgnoringCase(value, "chunked")) return 501;
  head.chunked = true;
  return 0;
}

int parseHeaderLine(std::string_view line, RequestHead& head) {
  // front() needs a line that is not empty; the loop in parseRequestHead stops at the first empty
  // one.
  if (line.front() == ' ' || line.front() == '\t') return 400;  // obsolete line folding
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 400;
  std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return 400;  // also refuses white space before the colon
  std::string_view value = trimmed(line.substr(colon + 1));
  if (!isCleanFieldValue(value)) return 400;
  std::string lowerName = lowered(name);
  // The two framing fields go into flags and numbers of the head and not into its header list.
  // applyConnectionRules later adds a single Content-Length in plain form.
  if (lowerName == "transfer-encoding") return addTransferEncoding(value, head);
  if (lowerName == "content-length") return addContentLength(value, head);
  // A second Host must be caught before addField, which would join the two into one value. An
  // empty Host counts as present, since header returns a pointer to the empty string.
  if (lowerName == "host" && head.header("host")) return 400;
  addField(std::move(lowerName), value, head);
  return 0;
}

// Runs after the last header line, since these rules weigh fields against each other and the
// fields may come in any order.
int applyConnectionRules(RequestHead& head) {
  // An HTTP/1.1 request names its site; one that does not is malformed.
  if (head.minorVersion >= 1 && !head.header("host")) return 400;
  const std::string* connection = head.header("connection");
  head.clientKeepAlive = clientWantsKeepAlive(head.minorVersion, connection ? connection->c_str() : nullptr);
  if (const std::string* expect = head.header("expect")) {
    // An expectation other than 100-continue is refused for HTTP/1.0 as well, but only from
    // HTTP/1.1 on is the interim answer asked for.
    if (!equalsIgnoringCase(*expect, "100-continue")) return 417;
    head.expectContinue = head.minorVersion >= 1;
  }
  // A body framed both ways is how one request is smuggled inside another (peers disagree on which
  // framing counts): refused as malformed, not as merely unsupported. HTTP/1.0 has no chunked coding.
  if (head.chunked && (head.hasContentLength || head.minorVersion == 0)) return 400;
  if (head.hasContentLength) {
    if (head.contentLength > kMaxContentLength) return 413;
    // "5, 5" is stored as "5". The push_back may move the list and so invalidate pointers obtained
    // from header, so it comes after their last use.
    head.headers.push_back(HeaderField{"content-length", std::to_string(head.contentLength)});
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// "close" wins over "keep-alive" wherever it stands in the list. Without either, HTTP/1.1 stays
// open and HTTP/1.0 closes; a null connection means the field was absent.
bool clientWantsKeepAlive(int minorVersion, const char* connection) {
  bool close = false, keepAlive = false;
  if (connection) {
    forEachListElement(connection, [&](std::string_view token) {
      if (equalsIgnoringCase(token, "close")) close = true;
      if (equalsIgnoringCase(token, "keep-alive")) keepAlive = true;
    });
  }
  return !close && (minorVersion >= 1 || keepAlive);
}

// The name has to be given in lower case, as the stored names are. The pointer leads into the
// header list and holds only until that list changes.
const std::string* RequestHead::header(std::string_view lowerName) const {
  for (const HeaderField& field : headers)
    if (field.name == lowerName) return &field.value;
  return nullptr;
}

// Each call must pass the same bytes from their start, with new ones only added at the end,
// because the kept offsets count from there. For "GET / HTTP/1.1\r\n\r\n" the first line feed at
// 15 sets lineStart_ to 16, and the next at 17 ends a blank line, so the result is 18, the offset
// just past the head.
size_t HeadEndFinder::find(std::string_view bytes) {
  while (true) {
    size_t lf = bytes.find('\n', scanFrom_);
    if (lf == std::string_view::npos) {
      // The bytes so far hold no further line feed, so the next call starts behind them. A head
      // that arrives byte by byte is thus scanned once and not again from the start each time.
      scanFrom_ = bytes.size();
      return kHeadIncomplete;
    }
    // The lf > lineStart_ test keeps the look at the previous byte inside the current line. Blank
    // lines before the request line are passed over, and the first one after it ends the head.
    size_t lineEnd = lf > lineStart_ && bytes[lf - 1] == '\r' ? lf - 1 : lf;
    bool blank = lineEnd == lineStart_;
    lineStart_ = scanFrom_ = lf + 1;
    if (!blank)
      sawRequestLine_ = true;
    else if (sawRequestLine_)
      return lineStart_;
  }
}

size_t findHeadEnd(std::string_view bytes) { return HeadEndFinder().find(bytes); }

ParsedRequest parseRequestHead(std::string_view bytes) {
  ParsedRequest result;
  size_t end = findHeadEnd(bytes);
  if (end == kHeadIncomplete) {
    result.status = 400;
    return result;
  }
  // These views point into bytes only during this call; what goes into the head is copied into
  // strings.
  std::vector<std::string_view> lines;
  if (!splitLines(bytes.substr(0, end), lines)) {
    result.status = 400;
    return result;
  }
  size_t index = 0;
  while (index < lines.size() && lines[index].empty()) ++index;
  RequestHead& head = result.head;
  // The assignment inside the condition stores the step's status, and any value but 0 ends the
  // parse with the head partly filled.
  if (index == lines.size() || (result.status = parseRequestLine(lines[index], head))) return result;
  for (++index; index < lines.size() && !lines[index].empty(); ++index)
    if ((result.status = parseHeaderLine(lines[index], head))) return result;
  result.status = applyConnectionRules(head);
  return result;
}

// Returns how many bytes were taken. Once the body is done the rest is left alone, as it belongs
// to the next request. "5\r\nhello\r\n0\r\n\r\n" passes through size line, data, data end, size
// line and trailer, puts "hello" into body and takes all 15 bytes.
size_t ChunkedBodyDecoder::feed(std::string_view bytes, std::string& body) {
  size_t used = 0;
  while (used < bytes.size() && status_ == Status::NeedMore) {
    if (expect_ == Expect::Data) {
      // The minimum is taken in 64 bits and narrowed afterwards, so a large remaining_ is not cut
      // short where size_t has 32 bits.
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - used));
      body.append(bytes.data() + used, n);
      used += n;
      remaining_ -= n;
      if (remaining_ == 0) expect_ = Expect::DataEnd;
      continue;
    }
    size_t lf = bytes.find('\n', used);
    size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    // Tested before the append, so line_ stays within the limit even when an endless line comes in
    // small pieces.
    if (line_.size() + (end - used) > kMaxChunkLineBytes) {
      status_ = Status::Bad;
      break;
    }
    line_.append(bytes.data() + used, end - used);
    used = lf == std::string_view::npos ? bytes.size() : lf + 1;
    // The start of the line waits in line_ for the next feed. Its CR may be waiting there too, so
    // the CR is removed only once the LF has come.
    if (lf == std::string_view::npos) break;
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    takeLine(line);
    // The view handed to takeLine points into line_, so the clearing has to come after it.
    line_.clear();
  }
  return used;
}

void ChunkedBodyDecoder::takeLine(std::string_view line) {
  switch (expect_) {
    case Expect::SizeLine:
      status_ = sizeLine(line);
      return;
    case Expect::DataEnd:
      // Chunk data must be followed at once by a line end. Any other text there means the size did
      // not fit the data.
      if (!line.empty()) status_ = Status::Bad;
      expect_ = Expect::SizeLine;
      return;
    case Expect::Trailer:
      // The 2 stands for the line end, so many short trailer lines count towards the limit too.
      // The trailer fields themselves are dropped.
      trailerBytes_ += line.size() + 2;
      if (line.empty()) status_ = Status::Done;
      else if (trailerBytes_ > kMaxHeadBytes) status_ = Status::Bad;
      return;
    // feed copies data itself and passes no lines on in this state.
    case Expect::Data:
      return;
  }
}

// "1a2b", then optionally white space and ";extension...". Hex digits beyond 15 would overflow.
ChunkedBodyDecoder::Status ChunkedBodyDecoder::sizeLine(std::string_view line) {
  uint64_t size = 0;
  size_t digits = 0;
  for (; digits < line.size() && hexValue(line[digits]) >= 0; ++digits) {
    // A sixteenth digit is refused, leading zeros included, so the size stays below 2^60. "1a2b"
    // gives 6699.
    if (digits == 15) return Status::Bad;
    size = size * 16 + static_cast<uint64_t>(hexValue(line[digits]));
  }
  std::string_view rest = trimmed(line.substr(digits));
  // After the digits only blanks or an extension may follow: "1a ;x" is 26, while "1a 2b" is
  // refused.
  if (digits == 0 || (!rest.empty() && rest.front() != ';')) return Status::Bad;
  if (size == 0) {
    expect_ = Expect::Trailer;
    return Status::NeedMore;
  }
  // Compares with the room left, as adding first might overflow. With a limit of 10 and 6 bytes
  // already announced, a chunk of 5 exceeds the remaining 4. The size is counted when announced,
  // so a chunk that is too large is refused before any of its data is stored.
  if (size > maxBody_ - decoded_) return Status::TooLarge;
  decoded_ += size;
  remaining_ = size;
  expect_ = Expect::Data;
  return Status::NeedMore;
}

DecodedPath decodeRequestPath(std::string_view raw) {
  DecodedPath result;
  if (raw.empty() || raw.front() != '/') {
    result.status = 400;
    return result;
  }
  std::string& path = result.path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie within the text, so a path that ends in "%4" is refused without
      // reading past its end.
      int high = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
      int low = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
      if (high < 0 || low < 0) {
        result.status = 400;
        return result;
      }
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // A NUL would end the path early for C functions, and Windows takes a backslash as a
    // separator, which the segment check below does not split at.
    if (c == '\0' || c == '\\') {
      result.status = 400;
      return result;
    }
    path += c;
  }
  // Runs on the decoded text, so "/a/%2e%2e/b" is caught as "/a/../b", and an encoded slash
  // separates segments like a plain one. Only a whole segment counts: "/a..b" passes.
  for (size_t start = 1; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (std::string_view(path).substr(start, slash - start) == "..") {
      result.status = 400;
      return result;
    }
    start = slash + 1;
  }
  return result;
}

TranslatedPath splitPathInfo(std::string_view docroot, std::string_view decodedPath,
                             const std::function<bool(const std::string&)>& isFile) {
  std::string full = std::string(docroot) + std::string(decodedPath);
  // Tries the prefixes from the shortest on, so the first file on the way wins. With docroot
  // "/www", "/a.php/x/y" is tested as "/www/a.php"; if that is a file, the path info is "/x/y".
  for (size_t slash = decodedPath.find('/', 1);; slash = decodedPath.find('/', slash + 1)) {
    size_t end = slash == std::string_view::npos ? decodedPath.size() : slash;
    std::string candidate = full.substr(0, docroot.size() + end);
    // Skips the root itself and prefixes that end in a slash, as "/a/" does; they name no file.
    if (end > 1 && candidate.back() != '/' && isFile(candidate))
      return TranslatedPath{candidate, std::string(decodedPath.substr(end))};
    if (slash == std::string_view::npos) break;
  }
  // No prefix is a file, so the whole path is returned without path info and the caller decides
  // what a missing file means.
  return TranslatedPath{full, std::string()};
}

// Takes off trailing slashes, since request paths bring their own leading one: "C:\www\" becomes
// "C:/www". "/" and "C:/" keep theirs; on Windows "C:" alone would mean the current directory of
// that drive.
std::string normalizeDocroot(std::string_view absolutePath) {
  std::string out(absolutePath);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (out.size() > 1 && out.back() == '/' && !(out.size() == 3 && out[1] == ':')) out.pop_back();
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: break;
  }
  // An unlisted code gets the name of its class, so 418 gives "Client Error".
  if (status >= 100 && status < 200) return "Informational";
  if (status < 300) return "Success";
  if (status < 400) return "Redirection";
  if (status < 500) return "Client Error";
  return "Server Error";
}

const char* staticContentType(std::string_view path) {
  static const struct {
    const char* extension;
    const char* type;
  } types[] = {
      {".html", "text/html"}, {".htm", "text/html"}, {".txt", "text/plain"}, {".css", "text/css"},
      {".js", "text/javascript"}, {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  };
  size_t slash = path.find_last_of('/');
  // Only the last segment is searched for the dot, so "/a.b/readme" has no extension. A null
  // result means the type is unknown.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return nullptr;
  for (const auto& entry : types)
    if (equalsIgnoringCase(name.substr(dot), entry.extension)) return entry.type;
  return nullptr;
}

namespace {

// A CR or LF inside a value would end its line and begin another header of the response, and a NUL
// has no place there either.
bool isSafeFieldValue(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool parseResponseLength(std::string_view value, uint64_t& length) {
  value = trimmed(value);
  // Eighteen digits always fit in 64 bits. length is written only on success, so a failed call
  // leaves an earlier value as it was.
  if (value.empty() || value.size() > 18) return false;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  length = n;
  return true;
}

// These fields describe the connection, which planResponse settles itself. A copy from the module
// could contradict the framing chosen there.
bool isHopByHop(std::string_view name) {
  return equalsIgnoringCase(name, "connection") || equalsIgnoringCase(name, "transfer-encoding") ||
         equalsIgnoringCase(name, "keep-alive");
}

// A final response must have a status of 200-599 (a 1xx would leave the client waiting for
// the real answer); anything else the module hands over goes out as 502.
int finalStatus(int status) { return (status >= 200 && status <= 599) ? status : 502; }

std::string statusLine(int status, const char* reason) {
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  std::string_view text = reason ? std::string_view(reason) : std::string_view(reasonPhrase(status));
  // Drops CR, LF and NUL so that the reason stays on the status line. An empty reason is kept;
  // only a null one brings in the standard phrase.
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') line += c;
  return line + "\r\n";
}

}  // namespace

ResponsePlan planResponse(const ResponseInput& input) {
  ResponsePlan plan;
  plan.status = finalStatus(input.status);
  // The module's reason belongs to its own status. When 101 is replaced by 502, the line says "Bad
  // Gateway" and not the module's text.
  const char* reason = plan.status == input.status ? input.reason : nullptr;
  plan.head = statusLine(plan.status, reason);
  bool haveLength = false;
  for (const auto& [name, value] : input.headers) {
    if (!isToken(name) || !isSafeFieldValue(value) || isHopByHop(name)) continue;
    if (equalsIgnoringCase(name, "content-length")) {
      // The first well-formed length counts; malformed ones and repeats are left out of the head,
      // so the client sees at most one.
      if (haveLength || !parseResponseLength(value, plan.contentLength)) continue;
      haveLength = true;
    }
    plan.head += name + ": " + std::string(trimmed(value)) + "\r\n";
  }
  // These responses end with their head whatever its fields say. A Content-Length from the module
  // is still passed on, and for HEAD it tells the size a GET would have.
  bool noBody = input.headRequest || plan.status == 204 || plan.status == 304;
  plan.keepAlive = input.clientKeepAlive;
  if (noBody) {
    plan.framing = BodyFraming::None;
  } else if (haveLength) {
    plan.framing = BodyFraming::Length;
  } else if (input.requestMinorVersion >= 1) {
    plan.framing = BodyFraming::Chunked;
    plan.head += "Transfer-Encoding: chunked\r\n";
  } else {
    plan.framing = BodyFraming::UntilClose;
    // HTTP/1.0 knows no chunked coding, so with no length the close of the connection is the only
    // mark of the body's end, whatever the client asked for.
    plan.keepAlive = false;
  }
  if (!plan.keepAlive)
    plan.head += "Connection: close\r\n";
  else if (input.requestMinorVersion == 0)
    plan.head += "Connection: keep-alive\r\n";
  plan.head += "\r\n";
  return plan;
}

std::string simpleResponse(int status, bool keepAlive, bool headRequest) {
  // For 404 the body is "404 Not Found\n", 14 bytes. HEAD gets the same Content-Length but not the
  // body.
  std::string body = std::to_string(status) + " " + reasonPhrase(status) + "\n";
  std::string out = statusLine(status, nullptr);
  out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += keepAlive ? "" : "Connection: close\r\n";
  out += "\r\n";
  if (!headRequest) out += body;
  return out;
}

std::string chunkHeader(size_t size) {
  // A 64-bit size has at most 16 hex digits; with CR, LF and the ending NUL that is 19 characters.
  // A size of 26 gives "1a\r\n".
  char text[24];
  std::snprintf(text, sizeof text, "%zx\r\n", size);
  return text;
}

namespace {

bool parseCount(const std::string& text, int low, int high, int& out) {
  // Nine digits at most keep the sum within an int. Signs and blanks are refused, and out keeps
  // its old value unless the number is in range.
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return false;
  out = n;
  return true;
}

}  // namespace

long long bodyTimeLimitMs(uint64_t contentLength, int timeoutSeconds) {
  // contentLength is at most kMaxContentLength when it reaches here, yet a larger one must not
  // overflow: it only makes the limit longer.
  uint64_t extraSeconds = contentLength / kMinBodyBytesPerSecond + (contentLength % kMinBodyBytesPerSecond != 0);
  // Widened before the multiplication, so the milliseconds are not computed in int. The division
  // rounds up: with a time-out of 30, a body one byte over a second's worth adds 2 s and gives
  // 32000.
  return (static_cast<long long>(timeoutSeconds) + static_cast<long long>(extraSeconds)) * 1000;
}

ParsedOptions parseServerOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  ServerOptions& o = result.options;
  auto fail = [&](std::string message) {
    result.ok = false;
    result.error = std::move(message);
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends the parse at once with success, so the required options may be missing; an error
    // in an earlier argument is still reported first.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      result.ok = true;
      return result;
    }
    // The options without a value are handled before the next argument is demanded, so they may
    // stand last.
    if (arg == "--exit-on-stdin-eof" || arg == "--static") {
      (arg == "--static" ? o.serveStatic : o.exitOnStdinEof) = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail("missing value after " + arg);
    // The next argument is the value whatever it looks like, even if it begins with dashes. A
    // repeated option overwrites the earlier value.
    const std::string& value = args[++i];
    if (arg == "--port") {
      if (!parseCount(value, 0, 65535, o.port)) return fail("bad port: " + value);
    } else if (arg == "--threads") {
      if (!parseCount(value, 1, 256, o.threads)) return fail("bad thread count: " + value);
    } else if (arg == "--timeout") {
      if (!parseCount(value, 1, 3600, o.timeoutSeconds)) return fail("bad time-out: " + value);
    } else if (arg == "--head-timeout") {
      if (!parseCount(value, 1, 3600, o.headTimeoutSeconds)) return fail("bad head time-out: " + value);
    } else if (arg == "--docroot") {
      o.docroot = value;
    } else if (arg == "--module") {
      o.module = value;
    } else if (arg == "--service") {
      o.service = value;
    } else if (arg == "--authtrans") {
      o.authtrans = value;
    } else if (arg == "--registry-root") {
      o.registryRoot = value;
    } else if (arg == "--status") {
      if (value.empty() || value[0] != '/') return fail("--status needs a path beginning with /: " + value);
      o.statusUri = value;
    } else {
      return fail("unknown option " + arg);
    }
  }
  // parseCount stores no negative port, so a negative one here means that --port was not given.
  // Port 0 is valid and asks for a free one.
  if (o.port < 0) return fail("--port is required");
  if (o.docroot.empty()) return fail("--docroot is required");
  if (o.module.empty()) return fail("--module is required");
  if (o.service.empty()) return fail("--service needs a name");
  result.ok = true;
  return result;
}

std::string usageText() {
  const std::string idle = std::to_string(kIdleSecondsBetweenRequests);
  // Taken from the constants that set the limits, so the text follows when they change. The
  // division shows whole KiB only.
  const std::string rate = std::to_string(kMinBodyBytesPerSecond / 1024);
  return "usage: nshttpd --port N --docroot DIR --module PATH [options]\n"
         "Serves HTTP/1.1 on 127.0.0.1:N with the NSAPI module PATH.\n"
         "  --port N             the port; 0 takes a free one (the line \"listening on 127.0.0.1:N\" tells)\n"
         "  --docroot DIR        the document root\n"
         "  --module PATH        the module to load\n"
         "  --service NAME       its Service function (default FCGIServiceHandler)\n"
         "  --authtrans NAME     its AuthTrans function, called when the module has it\n"
         "                       (default FCGIAuthTransHandler)\n"
         "  --threads N          request workers, 1 to 256 (default 16); a connection holds one only\n"
         "                       once its request's head is whole, while the request is served\n"
         "  --timeout SECONDS    1 to 3600 (default 30); see the time limits below\n"
         "  --head-timeout HEAD  seconds, 1 to 3600 (default 5); see the time limits below\n"
         "  --registry-root KEY  the module reads HKEY_LOCAL_MACHINE\\KEY in place of\n"
         "                       HKEY_LOCAL_MACHINE while it loads\n"
         "  --status URI         requests for the path URI (e.g. /fcgi-status) go to the module's\n"
         "                       FCGIStatusHandler: its pools' status, as text (?json, ?html)\n"
         "  --static             documents of known types (html, txt, css, js, json, pictures) come\n"
         "                       from the server itself; everything else goes to the module\n"
         "  --exit-on-stdin-eof  end when standard input ends (as at Ctrl-C)\n"
         "  -h, --help           print this text and exit\n"
         "The line \"reload\" on standard input has the module read its configuration again (it also\n"
         "does so by itself when the configuration changes).\n"
         "Time limits:\n"
         "  a new connection waits up to SECONDS for its first request, a kept one up to " + idle + " s\n"
         "  (at most SECONDS) for the next; then it is closed;\n"
         "  a request's head must arrive within HEAD seconds of its first bytes, blank lines aside\n"
         "  (else 408); no worker waits for it;\n"
         "  its body within SECONDS plus 1 s for every " + rate + " KiB announced (an average of at least\n"
         "  " + rate + " KiB/s): the module's reads then fail and the connection is closed;\n"
         "  a chunked body is decoded whole (at most " + std::to_string(kMaxChunkedBodyBytes >> 20) +
         " MiB, else 413) within SECONDS plus 1 s for every\n"
         "  " + rate + " KiB received, and reaches the module as a body with a Content-Length.\n"
         "Exit status: 0 at Ctrl-C (or the end of input with --exit-on-stdin-eof), 1 when it cannot\n"
         "start, 2 for a bad command line, " + std::to_string(kExitPortInUse) + " when the port is in use.\n";
}

}  // namespace nshost
