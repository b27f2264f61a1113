// An application's servers at the unload: the health thread is waited for only so long, and the
// owner is told when a check outlived that wait (the group must then not be freed).
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "os_win32/os_fcgi.h"
#include "tests/support/wait_until.h"
#include "upstream/server_group.h"

namespace {

// The transport layer, whose connections the group makes (it starts Winsock too).
struct Transport {
  Transport() : started(OS_LibInit(nullptr) == 0) {}
  ~Transport() {
    if (started) OS_LibShutdown();
  }
  bool started;
};

// A server that takes connections and never answers: a health check on it waits for its limit.
class SilentServer {
 public:
  SilentServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    taker_ = std::thread([this] {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s != INVALID_SOCKET) taken_.store(s);
    });
  }
  ~SilentServer() {
    hangUp();
    closesocket(listener_);
    if (taker_.joinable()) taker_.join();
  }
  uint16_t port() const { return port_; }
  bool tookAConnection() const { return taken_.load() != INVALID_SOCKET; }
  // The check in progress then reads the end of its connection.
  void hangUp() {
    const SOCKET s = taken_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<SOCKET> taken_{INVALID_SOCKET};
  std::thread taker_;
};

struct QuietListener : upstream::LoadListener {
  void malformedLine(std::string_view, const char*) override {}
  void unknownHost(const char*, uint32_t) override {}
  void tooManyServers(std::string_view) override {}
};

TEST(ServerGroup, StopSaysWhetherTheHealthThreadEndedWithinItsWait) {
  Transport transport;
  ASSERT_TRUE(transport.started);
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  upstream::GroupSettings settings;
  settings.balance.healthIntervalMs = 50;
  settings.connectTimeoutMs = 120000;  // each step of a check waits this long for the server
  const std::string servers = "127.0.0.1:" + std::to_string(server.port()) + std::string(1, '\0');
  QuietListener listener;
  std::unique_ptr<upstream::Group> group = upstream::Group::make("silent", servers, settings, listener);
  ASSERT_TRUE(group);
  ASSERT_TRUE(group->startHealthChecks());
  ASSERT_TRUE(fcgitest::waitUntil([&] { return server.tookAConnection(); }, fcgitest::kGenerousWaitMs,
                                  "the health check's connection"));

  EXPECT_FALSE(group->stop(200)) << "a check still waits for its answer";
  server.hangUp();
  EXPECT_TRUE(group->stop(fcgitest::kGenerousWaitMs)) << "the check ended with its connection";
}

}  // namespace
