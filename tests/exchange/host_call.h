// One Service call's host objects over a real loopback connection, and what the client received.
//
//   client socket <──TCP──> server socket ── nshost Session (csd) + Request
//   the test fills reqpb/headers/vars, runs the module's stages, then reads what the client got.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "tests/support/loopback_pair.h"

#include <memory>
#include <string>
#include <thread>

#include "frontend/frontend.h"
#include "host/nshost.h"

namespace testing_host {

inline void startWinsock() {
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  ASSERT_TRUE(started);
}

struct SocketPair : fcgitest::LoopbackPair {
  SocketPair() {
    startWinsock();
    open();
  }
  void sendFromClient(const std::string& bytes) const {
    size_t at = 0;
    while (at < bytes.size()) {
      int n = send(client, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
};

// The host objects of one call, and a record as the service entry fills it before routing.
struct HostCall {
  SocketPair sockets;
  Session* session = nullptr;
  Request* request = nullptr;
  RequestRecordPtr record;
  std::string received;
  std::thread clientReader;

  HostCall() {
    nshost_configure("Z:\\docs", 8080, "testhost");
    session = nshost_session_create(sockets.server, "127.0.0.9");
    request = nshost_request_create();
    record.reset(new RequestRecord);
    record->host = new HostRequest{nullptr, session, request};
  }
  ~HostCall() {
    record.reset();
    finish(REQ_EXIT);
    nshost_request_free(request);
    nshost_session_free(session);
  }
  void reqpb(const char* name, const char* value) { pblock_nvinsert(name, value, request->reqpb); }
  void header(const char* name, const char* value) { pblock_nvinsert(name, value, request->headers); }
  void var(const char* name, const char* value) { pblock_nvinsert(name, value, request->vars); }

  // Reads the client side until the server side closes, alongside the call.
  void startReadingClient() {
    clientReader = std::thread([this] {
      char buffer[65536];
      for (int n; (n = recv(sockets.client, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
    });
  }
  // Lets the host complete the response for `result`, closes the server side and returns what
  // the client received.
  const std::string& finish(int result) {
    if (sockets.server != INVALID_SOCKET) {
      nshost_finish_response(session, request, result);
      shutdown(sockets.server, SD_BOTH);
      closesocket(sockets.server);
      sockets.server = INVALID_SOCKET;
    }
    if (clientReader.joinable()) clientReader.join();
    return received;
  }
};

}  // namespace testing_host
