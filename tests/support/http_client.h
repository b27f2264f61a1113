// A raw HTTP/1.1 client over a loopback Winsock connection, for tests that must control every
// byte they send (malformed requests, pipelining, slow clients) and see every byte that comes back.
//
//   HttpConnection c(port);
//   c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   HttpResponse r;
//   ASSERT_TRUE(c.readResponse(r));          // one whole response: content-length, chunked or close
//   EXPECT_TRUE(c.closedByPeer());           // did the server end the connection after it?
//
// httpExchange(port, bytes) does the above on a fresh connection in one call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os_win32/unique_handles.h"

namespace fcgitest {

struct HttpResponse {
  int status = 0;  // 0 when no complete response arrived
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;                                          // de-chunked
  bool chunked = false;
  bool closeDelimited = false;  // the body ran until the server closed the connection
  std::string raw;              // every byte of this response as received

  // The first value of a header (name in lower case), or null.
  const std::string* header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(int port, int timeoutMs = 30000);
  bool connected() const { return socket_.valid(); }

  bool send(std::string_view bytes);
  // Reads exactly one response (a 1xx interim response counts as one). `headRequest`: the
  // response has no body whatever its headers say. False when the connection ended or the
  // time-out passed before the response was complete; `out` then holds what did arrive.
  bool readResponse(HttpResponse& out, bool headRequest = false);
  // True when the server has closed (or reset) the connection, waiting up to the time-out;
  // bytes arriving meanwhile are kept for the next readResponse.
  bool closedByPeer();
  // Everything until the server closes the connection (or the time-out).
  std::string readUntilClosed();
  // What has arrived once it holds `marker` (or at the close, or the time-out), a response still
  // going on included; the bytes stay for the next read.
  std::string receivedOnce(std::string_view marker);
  void shutdownSend();
  void close() { socket_.reset(); }

 private:
  win::UniqueSocket socket_;
  int timeoutMs_;
  std::string buffer_;
  bool peerClosed_ = false;
  bool fill();  // one more receive into buffer_; false at close, error or time-out
};

// Sends `request` on a fresh connection and reads one response.
HttpResponse httpExchange(int port, std::string_view request, bool headRequest = false, int timeoutMs = 30000);

// "GET <target> HTTP/1.1\r\nHost: localhost\r\n<extra>\r\n".
std::string getRequest(std::string_view target, std::string_view extraHeaders = "");

}  // namespace fcgitest
