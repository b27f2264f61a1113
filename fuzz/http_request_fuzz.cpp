// The host's HTTP request reader over a client's bytes: the head's end, the head, the path and its
// split into file and path-info. Checked: an accepted head carries only what its rules allow (a
// token method, HTTP/1.x, a path of visible characters, lower-case token field names, values with
// no line breaks, a content length in 32 bits); an accepted path cannot leave the document root;
// the split of the path loses and adds nothing; a chunked body decodes alike however its bytes
// are split.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/http_parser.h"

namespace {

bool isLowerToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool isVisible(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

void checkHead(const nshost::RequestHead& head) {
  FUZZ_CHECK(!head.method.empty() && head.method.find_first_of(" \t\r\n") == std::string::npos);
  FUZZ_CHECK(head.protocol.size() == 8 && head.protocol.compare(0, 7, "HTTP/1.") == 0);
  FUZZ_CHECK(head.minorVersion == head.protocol[7] - '0');
  FUZZ_CHECK(!head.uri.empty() && head.uri[0] == '/' && isVisible(head.uri) && isVisible(head.query));
  FUZZ_CHECK(head.hasQuery || head.query.empty());
  FUZZ_CHECK(head.contentLength <= nshost::kMaxContentLength);
  FUZZ_CHECK(head.hasContentLength || head.contentLength == 0);
  for (const nshost::HeaderField& field : head.headers) {
    FUZZ_CHECK(isLowerToken(field.name));
    FUZZ_CHECK(field.value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  }
  if (head.hasContentLength) FUZZ_CHECK(*head.header("content-length") == std::to_string(head.contentLength));
  const std::string* connection = head.header("connection");
  FUZZ_CHECK(head.clientKeepAlive ==
             nshost::clientWantsKeepAlive(head.minorVersion, connection ? connection->c_str() : nullptr));
}

void checkPath(const nshost::DecodedPath& decoded, uint8_t fileMask) {
  if (decoded.status != 0) {
    FUZZ_CHECK(decoded.status == 400);
    return;
  }
  const std::string& path = decoded.path;
  FUZZ_CHECK(!path.empty() && path[0] == '/');
  FUZZ_CHECK(path.find('\0') == std::string::npos && path.find('\\') == std::string::npos);
  FUZZ_CHECK(path.find("/../") == std::string::npos && (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0));

  // Which prefixes count as files comes from the input, so every split gets tried.
  const std::string docroot = "Z:/docroot";
  size_t asked = 0;
  nshost::TranslatedPath split = nshost::splitPathInfo(docroot, path, [&](const std::string& candidate) {
    FUZZ_CHECK(candidate.compare(0, docroot.size(), docroot) == 0);
    return (fileMask >> (asked++ % 8)) & 1;
  });
  FUZZ_CHECK(split.path + split.pathInfo == docroot + path);
  FUZZ_CHECK(split.pathInfo.empty() || split.pathInfo[0] == '/');
}

// What follows a chunked head, decoded whole and in two pieces split where the input says: both
// stop at the same byte with the same body, never past the input, and a finished body holds
// exactly the data its chunk sizes announced.
void checkChunkedBody(std::string_view rest, uint8_t splitByte) {
  using Status = nshost::ChunkedBodyDecoder::Status;
  nshost::ChunkedBodyDecoder whole;
  std::string body;
  size_t used = whole.feed(rest, body);
  FUZZ_CHECK(used <= rest.size());
  FUZZ_CHECK(body.size() <= whole.decoded() && whole.decoded() <= nshost::kMaxChunkedBodyBytes);
  if (whole.status() == Status::Done) FUZZ_CHECK(body.size() == whole.decoded());
  if (whole.status() == Status::NeedMore) FUZZ_CHECK(used == rest.size());

  nshost::ChunkedBodyDecoder pieces;
  std::string pieceBody;
  size_t split = rest.empty() ? 0 : splitByte % (rest.size() + 1);
  size_t taken = pieces.feed(rest.substr(0, split), pieceBody);
  if (pieces.status() == Status::NeedMore) taken += pieces.feed(rest.substr(split), pieceBody);
  FUZZ_CHECK(pieces.status() == whole.status());
  FUZZ_CHECK(pieceBody == body);
  if (whole.status() != Status::Bad) FUZZ_CHECK(taken == used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t fileMask = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t end = nshost::findHeadEnd(bytes);
  if (end != nshost::kHeadIncomplete) FUZZ_CHECK(end <= bytes.size() && bytes[end - 1] == '\n');

  nshost::ParsedRequest parsed = nshost::parseRequestHead(bytes);
  switch (parsed.status) {
    case 0: break;
    case 400: case 413: case 417: case 501: case 505: return 0;
    default: FUZZ_CHECK(!"a status parseRequestHead does not answer with");
  }
  FUZZ_CHECK(end != nshost::kHeadIncomplete);
  checkHead(parsed.head);
  checkPath(nshost::decodeRequestPath(parsed.head.uri), fileMask);
  if (parsed.head.chunked) checkChunkedBody(bytes.substr(end), fileMask);
  return 0;
}
