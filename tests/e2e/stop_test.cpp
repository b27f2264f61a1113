// The server's stop under load: the requests in flight finish (up to the module's StopTimeout),
// a connection that comes after the stop began is refused, no process the module stops is logged
// as an error, and a request longer than StopTimeout is cut when it has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class EndToEndStop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(site.registry.ok()); }

  void configurePool(const std::string& name, const std::string& bindPath, uint32_t processes) {
    EXPECT_TRUE(site.addAppPool(name, bindPath, processes, processes));
  }

  void start() {
    ASSERT_TRUE(site.start()) << site.diagnostics();
    ASSERT_TRUE(e2e::waitUntil([&] { return site.livePids().size() == expectedProcesses; }, fcgitest::kGenerousWaitMs,
                               "the pools' processes to start"));
  }

  bool stdoutHolds(const std::string& text) { return site.server().stdoutText().find(text) != std::string::npos; }

  // Every line of the server's log at the error level.
  std::vector<std::string> errorLines() {
    std::vector<std::string> errors;
    std::istringstream lines(site.serverErrors());
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, std::regex("^\\S+Z error "))) errors.push_back(line);
    return errors;
  }

  // A connection made now is refused, or closed without an answer to its request.
  bool isRefused() {
    fcgitest::HttpConnection late(site.port(), 10000);
    if (!late.connected()) return true;
    fcgitest::HttpResponse r;
    return !late.send(fcgitest::getRequest("/quick.e2e")) || !late.readResponse(r);
  }

  e2e::Site site;
  size_t expectedProcesses = 0;
};

// Clients that send short requests one after another on kept connections while the stop comes:
// until it does, every request is answered.
class Load {
 public:
  Load(int port, int clients) {
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, port] { run(port); });
  }
  ~Load() { join(); }
  void join() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  void stopComing() { stopping_ = true; }
  int served() const { return served_; }
  int failedBeforeTheStop() const { return failedBeforeTheStop_; }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::atomic<int> failedBeforeTheStop_{0};

  void run(int port) {
    while (true) {
      fcgitest::HttpConnection connection(port);
      bool answered = connection.connected();
      while (answered) {
        fcgitest::HttpResponse r;
        answered = connection.send(fcgitest::getRequest("/quick.e2e")) && connection.readResponse(r) && r.status == 200;
        if (answered) ++served_;
      }
      if (stopping_) return;  // refused or closed by the stop: expected from then on
      ++failedBeforeTheStop_;
    }
  }
};

TEST_F(EndToEndStop, RequestsInFlightFinishWhileNewOnesAreRefusedAndNothingIsLoggedAsAnError) {
  constexpr int kSlow = 6;
  configurePool("slow.e2e", e2e::uniqueBindPath("stop"), kSlow);
  configurePool("quick.e2e", "localhost:" + std::to_string(e2e::freeTcpPort()), 1);
  expectedProcesses = kSlow + 1;
  start();

  Load load(site.port(), 4);
  ASSERT_TRUE(e2e::waitUntil([&] { return load.served() >= 20; }, fcgitest::kGenerousWaitMs, "the load to be served"));
  // From 1 to 5 s each, all in the application at once when the stop comes.
  std::vector<fcgitest::HttpResponse> slow(kSlow);
  std::vector<std::thread> clients;
  for (int i = 0; i < kSlow; ++i)
    clients.emplace_back([&, i] {
      slow[i] = site.get("/slow.e2e?busy&sleep=" + std::to_string(1000 + i * 4000 / (kSlow - 1)));
    });
  EXPECT_TRUE(e2e::waitUntil([&] { return site.busyPids().size() == kSlow; }, fcgitest::kGenerousWaitMs,
                             "every slow request to reach its process"));

  load.stopComing();
  site.server().requestStop();
  EXPECT_TRUE(e2e::waitUntil([&] { return stdoutHolds("stopping: new connections are refused"); },
                             fcgitest::kGenerousWaitMs, "the server to announce its stop"))
      << site.server().stdoutText();
  EXPECT_TRUE(isRefused());
  for (std::thread& t : clients) t.join();
  load.join();

  for (int i = 0; i < kSlow; ++i) {
    EXPECT_EQ(slow[i].status, 200) << "slow request " << i << ": " << slow[i].raw;
    EXPECT_EQ(slow[i].body.rfind("pid=", 0), 0u) << slow[i].body;
  }
  EXPECT_EQ(load.failedBeforeTheStop(), 0);
  EXPECT_EQ(site.server().stop(fcgitest::kGenerousWaitMs), 0) << site.diagnostics();
  EXPECT_TRUE(stdoutHolds("stopped: every request in flight finished")) << site.server().stdoutText();
  EXPECT_TRUE(errorLines().empty()) << site.serverErrors();
}

TEST_F(EndToEndStop, ARequestLongerThanStopTimeoutIsCutWhenItHasPassed) {
  site.registry.setDword("", "StopTimeout", 2);
  configurePool("slow.e2e", e2e::uniqueBindPath("stop"), 1);
  expectedProcesses = 1;
  start();

  fcgitest::HttpResponse cut;
  std::thread client([&] { cut = site.get("/slow.e2e?hang"); });
  DWORD busy = site.waitForBusy(fcgitest::kGenerousWaitMs);
  ASSERT_NE(busy, 0u) << site.diagnostics();

  const Clock::time_point stopped = Clock::now();
  site.server().requestStop();
  EXPECT_EQ(site.server().stop(fcgitest::kGenerousWaitMs), 0) << site.diagnostics();
  EXPECT_GE(Clock::now() - stopped, std::chrono::seconds(2));
  client.join();
  EXPECT_EQ(cut.status, 0) << cut.raw;
  EXPECT_TRUE(stdoutHolds("requests in flight: 1, given up to 2 s")) << site.server().stdoutText();
  EXPECT_TRUE(stdoutHolds("stopped after 2 s: 1 connections still open are cut")) << site.server().stdoutText();
  EXPECT_TRUE(site.processes().waitForEnd(busy, fcgitest::kGenerousWaitMs));
  EXPECT_TRUE(errorLines().empty()) << site.serverErrors();
}

}  // namespace
