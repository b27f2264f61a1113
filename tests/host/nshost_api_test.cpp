// The builder calls of ns-httpd40.dll and the host operations, in process, over a real loopback
// connection: what a test that drives the module's Service function directly relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "host/nshost.h"
#include "os_win32/unique_handles.h"
#include "tests/support/http_client.h"
#include "tests/support/wait_until.h"

namespace {

// Both ends of one loopback TCP connection: `server` is what the host's Session wraps.
struct LoopbackPair {
  win::UniqueSocket client, server;
  LoopbackPair() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    win::UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.get(), 1);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    client.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    server.reset(::accept(listener.get(), nullptr, nullptr));
  }
  void clientSends(const std::string& bytes) const { ::send(client.get(), bytes.data(), static_cast<int>(bytes.size()), 0); }
  // What the client has received by now, waiting until `count` bytes or the server's close.
  std::string clientReceives(size_t count) const {
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
      int got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
};

// One Service call's objects over the pair, freed at the end of the test.
struct HostCall {
  Session* sn;
  Request* rq;
  explicit HostCall(const LoopbackPair& pair, const char* protocol = "HTTP/1.1") {
    nshost_configure("Z:\\docs\\", 8080, nullptr);
    sn = nshost_session_create(pair.server.get(), "127.0.0.1");
    rq = nshost_request_create();
    pblock_nvinsert("method", "GET", rq->reqpb);
    pblock_nvinsert("protocol", protocol, rq->reqpb);
  }
  ~HostCall() {
    nshost_request_free(rq);
    nshost_session_free(sn);
  }
};

TEST(HostOperations, ParameterBlocksKeepOrderAndHandOverRemovedParameters) {
  pblock* pb = __nsapi30_table->f_pblock_create(4);
  pblock_nvinsert("a", "1", pb);
  pblock_nvinsert("b", "2", pb);
  pblock_nvinsert("a", "3", pb);
  EXPECT_STREQ(pblock_findval("a", pb), "1");
  EXPECT_EQ(pblock_findval("A", pb), nullptr);
  pb_param* removed = pblock_remove("a", pb);
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed->name, "a");
  EXPECT_STREQ(removed->value, "1");
  param_free(removed);
  param_free(nullptr);
  EXPECT_STREQ(pblock_findval("a", pb), "3");
  EXPECT_EQ(pblock_remove("missing", pb), nullptr);
  __nsapi30_table->f_pblock_free(pb);
}

TEST(HostOperations, ServerFactsAndTranslation) {
  LoopbackPair pair;
  HostCall call(pair);
  conf_global_vars_s* globals = conf_getglobals();
  EXPECT_EQ(globals->Vport, 8080);
  EXPECT_EQ(globals->Vsecurity_active, 0);
  EXPECT_STREQ(globals->Vserver_hostname, "localhost");
  EXPECT_STREQ(system_version(), "nshttpd/1.0");
  EXPECT_EQ(session_dns_lookup(call.sn, 0), nullptr);
  EXPECT_STREQ(http_uri2url_dynamic("", "", call.sn, call.rq), "http://localhost:8080");
  char uri[] = "/a%20b/c.fcgi";
  EXPECT_STREQ(request_translate_uri(uri, call.sn), "Z:/docs/a b/c.fcgi");
  char bad[] = "/x/../../etc";
  EXPECT_EQ(request_translate_uri(bad, call.sn), nullptr);
  EXPECT_STREQ(pblock_findval("ip", call.sn->client), "127.0.0.1");
}

TEST(HostOperations, NetReadStopsAtTheEndOfTheBody) {
  LoopbackPair pair;
  HostCall call(pair);
  EXPECT_EQ(call.sn->inbuf->cursize, 0);
  EXPECT_NE(call.sn->inbuf->inbuf, nullptr);
  nshost_session_set_inbuf(call.sn, "ab", 2);
  nshost_session_set_body_remaining(call.sn, 5);
  EXPECT_EQ(call.sn->inbuf->cursize, 2);
  EXPECT_EQ(call.sn->inbuf->pos, 0);
  EXPECT_EQ(std::memcmp(call.sn->inbuf->inbuf, "ab", 2), 0);
  pair.clientSends("cdefgNEXT");
  std::string body;
  char buffer[100];
  for (int got; (got = net_read(call.sn->csd, buffer, sizeof buffer, 30)) > 0;) body.append(buffer, got);
  EXPECT_EQ(body, "cdefg");
  EXPECT_EQ(nshost_bytes_read(call.sn), 5);
  char next[4];
  EXPECT_EQ(::recv(pair.server.get(), next, 4, 0), 4);  // the next request is still on the socket
  EXPECT_EQ(std::string(next, 4), "NEXT");
}

// A large body read in small pieces (the host reads ahead of them) arrives whole, in order, and
// the bytes after it stay on the socket.
TEST(HostOperations, NetReadOfALargeBodyInPiecesKeepsTheNextRequest) {
  LoopbackPair pair;
  HostCall call(pair);
  std::string body(700000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 251);
  nshost_session_set_body_remaining(call.sn, static_cast<long long>(body.size()));
  std::thread client([&] { pair.clientSends(body + "NEXT"); });
  std::string received;
  char piece[8192];
  for (int got; (got = net_read(call.sn->csd, piece, sizeof piece, 30)) > 0;) {
    EXPECT_LE(got, static_cast<int>(sizeof piece));
    received.append(piece, static_cast<size_t>(got));
  }
  client.join();
  EXPECT_TRUE(received == body) << received.size() << " bytes";
  EXPECT_EQ(nshost_bytes_read(call.sn), static_cast<long long>(body.size()));
  char next[4];
  EXPECT_EQ(::recv(pair.server.get(), next, 4, 0), 4);
  EXPECT_EQ(std::string(next, 4), "NEXT");
}

TEST(HostOperations, NetReadReportsTimeOutAndEndOfInput) {
  LoopbackPair pair;
  HostCall call(pair);
  char buffer[16];
  EXPECT_EQ(net_read(call.sn->csd, buffer, sizeof buffer, 1), -1);  // nothing arrives within 1 s
  ::shutdown(pair.client.get(), SD_SEND);
  EXPECT_EQ(net_read(call.sn->csd, buffer, sizeof buffer, 30), 0);
}

// A body that trickles in: each byte arrives well within the caller's time-out of 30 s, yet the
// whole body not within its deadline, so the reads fail at the deadline and the connection ends.
TEST(HostOperations, NetReadFailsOnceTheBodyDeadlineHasPassed) {
  LoopbackPair pair;
  HostCall call(pair);
  nshost_session_set_body_remaining(call.sn, 100);
  nshost_session_set_body_deadline(call.sn, 1000);
  std::atomic<bool> done{false};
  std::thread client([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      pair.clientSends("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  int got = 0, last = 0;
  char buffer[100];
  while ((last = net_read(call.sn->csd, buffer, sizeof buffer, 30)) > 0) got += last;
  done = true;
  client.join();
  EXPECT_EQ(last, -1);
  EXPECT_LT(got, 100);  // without the deadline: all 100 bytes after 10 s, then 0
  EXPECT_EQ(nshost_finish_response(call.sn, call.rq, REQ_EXIT), 0);  // nothing is drained after it
}

TEST(HostOperations, StartedResponseKeepsTheConnection) {
  LoopbackPair pair;
  HostCall call(pair);
  nshost_session_set_body_remaining(call.sn, 0);
  protocol_status(call.sn, call.rq, 404, "Nope");
  pblock_nvinsert("content-length", "2", call.rq->srvhdrs);
  EXPECT_EQ(protocol_start_response(call.sn, call.rq), REQ_PROCEED);
  EXPECT_EQ(call.rq->senthdrs, 1);
  EXPECT_EQ(net_write(call.sn->csd, "hi", 2), 2);
  EXPECT_EQ(nshost_finish_response(call.sn, call.rq, REQ_PROCEED), 1);
  const std::string expected = "HTTP/1.1 404 Nope\r\ncontent-length: 2\r\n\r\nhi";
  EXPECT_EQ(pair.clientReceives(expected.size()), expected);
}

// The latest chunk waits for the next write, a write of no bytes, or the end, where it leaves
// with the chunk that ends the body; what the client receives is the same byte for byte.
TEST(HostOperations, AChunkWaitsForTheNextWriteAnEmptyWriteOrTheEnd) {
  LoopbackPair pair;
  DWORD limitMs = 20000;
  ::setsockopt(pair.client.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
  HostCall call(pair);
  nshost_session_set_body_remaining(call.sn, 0);
  EXPECT_EQ(protocol_start_response(call.sn, call.rq), REQ_PROCEED);
  EXPECT_EQ(net_write(call.sn->csd, "one", 3), 3);
  EXPECT_EQ(net_write(call.sn->csd, "", 0), 0);  // more is to come, later: everything goes now
  const std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n";
  EXPECT_EQ(pair.clientReceives(first.size()), first);
  EXPECT_EQ(net_write(call.sn->csd, "two", 3), 3);
  EXPECT_EQ(net_write(call.sn->csd, "three", 5), 5);
  EXPECT_EQ(nshost_finish_response(call.sn, call.rq, REQ_PROCEED), 1);
  const std::string rest = "3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n";
  EXPECT_EQ(pair.clientReceives(rest.size()), rest);
}

TEST(HostOperations, FinishingDecidesTheConnection) {
  struct Case {
    int line;
    bool start;
    int result;
    long long remaining;  // -1: never told
    int keep;
    const char* startOfReply;
    int status = 0;       // set with protocol_status before the result; 0: not set
  } cases[] = {
      {__LINE__, false, REQ_EXIT, 0, 1, "HTTP/1.1 502 Bad Gateway\r\n"},
      {__LINE__, false, REQ_ABORTED, 0, 1, "HTTP/1.1 502 Bad Gateway\r\n"},
      // A Service function that reports a missing file as NSAPI does: the host's own page.
      {__LINE__, false, REQ_ABORTED, 0, 1, "HTTP/1.1 404 Not Found\r\n", 404},
      {__LINE__, false, REQ_ABORTED, 0, 1, "HTTP/1.1 400 Bad Request\r\n", 400},
      {__LINE__, false, REQ_EXIT, 0, 1, "HTTP/1.1 502 Bad Gateway\r\n", 404},
      {__LINE__, false, REQ_ABORTED, 0, 1, "HTTP/1.1 502 Bad Gateway\r\n", 302},
      {__LINE__, false, REQ_PROCEED, 0, 0, ""},
      {__LINE__, true, REQ_EXIT, 0, 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {__LINE__, true, REQ_PROCEED, 0, 1, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {__LINE__, true, REQ_PROCEED, -1, 0, "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    LoopbackPair pair;
    HostCall call(pair);
    if (c.remaining >= 0) nshost_session_set_body_remaining(call.sn, c.remaining);
    if (c.status) protocol_status(call.sn, call.rq, c.status, nullptr);
    if (c.start) protocol_start_response(call.sn, call.rq);
    EXPECT_EQ(nshost_finish_response(call.sn, call.rq, c.result), c.keep) << "line " << c.line;
    ::shutdown(pair.server.get(), SD_SEND);
    std::string reply = pair.clientReceives(1 << 20);
    EXPECT_EQ(reply.substr(0, std::strlen(c.startOfReply)), c.startOfReply) << "line " << c.line << "\n" << reply;
  }
}

// net_isalive tells a connected client from one that has gone, and takes no byte of it: a client
// that sent its next request is connected, and that request is still on the socket afterwards.
struct AliveCase {
  const char* name;
  void (*peer)(LoopbackPair& pair);
  int alive;
};

void peerStaysQuiet(LoopbackPair&) {}
void peerPipelinesARequest(LoopbackPair& pair) { pair.clientSends("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"); }
void peerCloses(LoopbackPair& pair) { pair.client.reset(); }
void peerResets(LoopbackPair& pair) {
  linger abortive{1, 0};
  ::setsockopt(pair.client.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
  pair.client.reset();
}

bool serverReadable(const LoopbackPair& pair) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(pair.server.get(), &readable);
  timeval none{0, 0};
  return ::select(0, &readable, nullptr, nullptr, &none) == 1;
}

TEST(HostOperations, NetIsaliveTellsAConnectedClientFromOneThatHasGone) {
  const AliveCase cases[] = {
      {"open", peerStaysQuiet, 1},
      {"pipelined bytes pending", peerPipelinesARequest, 1},
      {"peer closed", peerCloses, 0},
      {"peer reset", peerResets, 0},
  };
  for (const AliveCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    HostCall call(pair);
    EXPECT_EQ(net_isalive(call.sn->csd), 1) << "before the peer acts";
    c.peer(pair);
    if (c.alive) {
      // Whatever the peer sent has arrived before the look.
      if (c.peer != peerStaysQuiet) {
        EXPECT_TRUE(fcgitest::waitUntil([&] { return serverReadable(pair); }));
      }
      EXPECT_EQ(net_isalive(call.sn->csd), 1);
    } else {
      EXPECT_TRUE(fcgitest::waitUntil([&] { return net_isalive(call.sn->csd) == 0; }));
      EXPECT_EQ(net_isalive(call.sn->csd), 0) << "and stays so";
    }
    if (c.peer == peerPipelinesARequest) {
      char next[9] = {};
      EXPECT_EQ(::recv(pair.server.get(), next, 8, 0), 8);
      EXPECT_STREQ(next, "GET /nex");
    }
  }
  EXPECT_EQ(net_isalive(nullptr), 0);
}

}  // namespace
