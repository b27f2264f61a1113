#include "tests/support/http_client.h"

#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>

namespace fcgitest {
namespace {

using Clock = std::chrono::steady_clock;

void startWinsock() {
  // The initialiser of a local static runs once even with several threads, so Winsock is started a
  // single time, before the first socket is made.
  static bool started = [] {
    WSADATA wsa;
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Expects the head with its closing blank line, so the first line end is always found.
bool parseHead(std::string_view head, HttpResponse& out) {
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the status takes positions 9 to 11 and the reason starts at 13. Twelve
  // characters are therefore the least that hold a status, and the reason may be absent.
  if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12) return false;
  out.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  out.reason = std::string(statusLine.size() > 13 ? statusLine.substr(13) : std::string_view());
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      out.headers.emplace_back(lowered(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  // A status that is not a number was read as 0, and the head is rejected here.
  return out.status != 0;
}

}  // namespace

// Names were stored in lower case and are compared exactly, so the name must be given in lower
// case. With duplicates the first one wins; the pointer is into headers and lasts only while that
// is unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers)
    if (n == name) values.push_back(v);
  return values;
}

// A failed socket or connect leaves socket_ empty, and send and fill then return false.
HttpConnection::HttpConnection(int port, int timeoutMs) : timeoutMs_(timeoutMs) {
  startWinsock();
  socket_.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!socket_) return;
  // A server started later must not inherit it, or the connection would outlive our close.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket_.get()), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) socket_.reset();
  // Without this the system may hold back a small piece of a request until earlier data is
  // acknowledged, which would disturb tests that send in parts.
  BOOL noDelay = TRUE;
  if (socket_)
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
}

// One call may take only part of the bytes, so the loop goes on with the rest. Sending nothing on
// an open connection succeeds.
bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty() && socket_) {
    int sent = ::send(socket_.get(), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return bytes.empty() && socket_;
}

// Closes only the sending direction: the server sees the end of the input while its response can
// still be read.
void HttpConnection::shutdownSend() {
  if (socket_) ::shutdown(socket_.get(), SD_SEND);
}

// False means a timeout, a failure or a close; only a close or a failed recv sets peerClosed_,
// which is how callers tell them apart.
bool HttpConnection::fill() {
  if (!socket_ || peerClosed_) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket_.get(), &readable);
  // Seconds and microseconds are given apart: 2500 ms becomes 2 s and 500000 µs.
  timeval limit{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
  if (::select(0, &readable, nullptr, nullptr, &limit) != 1) return false;
  char chunk[16384];
  int got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
  if (got <= 0) {
    peerClosed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

bool HttpConnection::readResponse(HttpResponse& out, bool headRequest) {
  out = HttpResponse{};
  // Checked before each further read, so a server that keeps trickling bytes cannot hold the call
  // for ever.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  auto more = [&] { return Clock::now() < deadline && fill(); };
  size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!more()) {
      out.raw = buffer_;
      return false;
    }
  headEnd += 4;
  if (!parseHead(std::string_view(buffer_).substr(0, headEnd), out)) {
    out.raw = buffer_;
    return false;
  }
  size_t consumed = headEnd;
  // These responses end at the blank line even when they carry a Content-Length, as an answer to
  // HEAD may; waiting for that many bytes would only time out.
  bool noBody = headRequest || (out.status >= 100 && out.status < 200) || out.status == 204 || out.status == 304;
  const std::string* encoding = out.header("transfer-encoding");
  const std::string* length = out.header("content-length");
  bool complete = true;
  if (noBody) {
  } else if (encoding && lowered(*encoding) == "chunked") {
    out.chunked = true;
    while (true) {
      size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n", consumed)) == std::string::npos)
        if (!more()) return (out.raw = buffer_, false);
      // The size is hexadecimal and parsing stops at the first other character, so "1a" gives 26
      // and a chunk extension after a semicolon is ignored.
      size_t size = std::strtoul(buffer_.substr(consumed, lineEnd - consumed).c_str(), nullptr, 16);
      size_t dataStart = lineEnd + 2;
      // The 2 covers the line end after the data: a size of 26 needs 28 bytes from dataStart. For
      // the last chunk, of size 0, it is the final blank line.
      while (buffer_.size() < dataStart + size + 2)
        if (!more()) return (out.raw = buffer_, false);
      if (size == 0) {
        // No trailers are sent by the host: the last chunk is "0\r\n\r\n".
        consumed = dataStart + 2;
        break;
      }
      out.body.append(buffer_, dataStart, size);
      consumed = dataStart + size + 2;
    }
  } else if (length) {
    size_t size = std::strtoul(length->c_str(), nullptr, 10);
    while (buffer_.size() < headEnd + size)
      if (!more()) return (out.raw = buffer_, false);
    out.body = buffer_.substr(headEnd, size);
    consumed = headEnd + size;
  } else {
    // With no length given, only the close marks the end of the body. A timeout also ends the
    // loop, so the response counts as complete only if the peer has closed.
    out.closeDelimited = true;
    while (more()) {
    }
    complete = peerClosed_;
    out.body = buffer_.substr(headEnd);
    consumed = buffer_.size();
  }
  out.raw = buffer_.substr(0, consumed);
  // What lies beyond this response stays at the front of the buffer for the next call.
  buffer_.erase(0, consumed);
  return complete;
}

// Reads on until the close and keeps anything that arrives in buffer_. A fill that fails without a
// close ends the wait early.
bool HttpConnection::closedByPeer() {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (!peerClosed_ && Clock::now() < deadline)
    if (!fill() && !peerClosed_) break;
  return peerClosed_;
}

// Returns all bytes not yet taken by readResponse, also when the time ran out first, and leaves
// the buffer empty.
std::string HttpConnection::readUntilClosed() {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (Clock::now() < deadline && fill()) {
  }
  return std::exchange(buffer_, std::string());
}

std::string HttpConnection::receivedOnce(std::string_view marker) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (buffer_.find(marker) == std::string::npos && Clock::now() < deadline && fill()) {
  }
  return buffer_;
}

// The result of the read is not passed on: a connection or send that failed shows as a response
// with its initial values, and an incomplete one has what arrived in raw.
HttpResponse httpExchange(int port, std::string_view request, bool headRequest, int timeoutMs) {
  HttpConnection connection(port, timeoutMs);
  HttpResponse response;
  if (connection.send(request)) connection.readResponse(response, headRequest);
  return response;
}

// Each extra header must bring its own line end, as in "Connection: close\r\n", because only the
// blank line that ends the head is added after them.
std::string getRequest(std::string_view target, std::string_view extraHeaders) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extraHeaders) + "\r\n";
}

}  // namespace fcgitest
