// threaded.exe (several accept threads) under load, started the way the module's pool starts it,
// and told to shut down while requests are in flight: every request whose answer had begun is
// answered whole, none is cut, and the program ends by itself. And what it tells the web server it
// serves at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/fcgx/test_peer.h"
#include "tests/support/poll_until.h"

namespace {

using peer::PoolChild;
using testing_records::pair;
using testing_records::paddedRecord;

// One request through its own connection, read record by record so that the start of the answer
// is seen as it arrives.
struct Exchange {
  enum class Outcome { Answered, NotTaken, Cut };
  Outcome outcome = Outcome::NotTaken;
  std::string out;
};

class Client {
 public:
  Client(const std::string& bindPath, int id, std::atomic<int>* begun) : bindPath_(bindPath), id_(id), begun_(begun) {}

  // The request carries a body of its own, which the answer must bring back after its first line.
  Exchange run(int sequence, bool* sawStart) {
    Exchange result;
    const std::string body = "client " + std::to_string(id_) + " request " + std::to_string(sequence);
    int fd = peer::connectTo(bindPath_, 2000);
    if (fd < 0) return result;
    std::string request = peer::beginRecord(1, 1, false) +
                          paddedRecord(fcgi::kParams, 1, pair("QUERY_STRING", "work=150") +
                                                             pair("CONTENT_LENGTH", std::to_string(body.size()))) +
                          paddedRecord(fcgi::kParams, 1, "") + paddedRecord(fcgi::kStdin, 1, body) +
                          paddedRecord(fcgi::kStdin, 1, "");
    bool ended = false;
    *sawStart = false;
    if (peer::writeAll(fd, request)) ended = readAnswer(fd, &result.out, sawStart);
    OS_Close(fd);
    if (*sawStart) --*begun_;
    const bool whole = ended && result.out.size() > body.size() &&
                       result.out.compare(result.out.size() - body.size(), body.size(), body) == 0;
    if (whole) result.outcome = Exchange::Outcome::Answered;
    else if (*sawStart) result.outcome = Exchange::Outcome::Cut;
    return result;
  }

 private:
  bool readAnswer(int fd, std::string* out, bool* sawStart) {
    fcgi::RecordAssembler assembler;
    char buffer[8192];
    for (;;) {
      int n = OS_Read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (size_t at = 0; at < static_cast<size_t>(n);) {
        at += assembler.feed(reinterpret_cast<uint8_t*>(buffer) + at, static_cast<size_t>(n) - at);
        if (!assembler.ready()) break;
        fcgi::RecordView record = assembler.record();
        if (record.type == fcgi::kStdout && record.contentLength > 0) {
          out->append(reinterpret_cast<const char*>(record.content), record.contentLength);
          if (!*sawStart) ++*begun_;
          *sawStart = true;
        }
        if (record.type == fcgi::kEndRequest) return true;
        assembler.next();
      }
    }
  }

  std::string bindPath_;
  int id_;
  std::atomic<int>* begun_;
};

class ThreadedShutdown : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_EQ(OS_LibInit(nullptr), 0); }
};

TEST_P(ThreadedShutdown, RequestsInFlightAreAnsweredAndTheProgramEnds) {
  PoolChild child;
  peer::ChildOptions options;
  options.program = "threaded.exe";
  options.tcp = GetParam();
  ASSERT_TRUE(peer::startPoolChild(&child, options));

  constexpr int kClients = 8;
  std::atomic<int> begun{0};        // answers that have begun and not yet ended
  std::atomic<int> answered{0};
  std::atomic<int> answeredAfterShutdown{0};
  std::atomic<int> cut{0};
  std::atomic<bool> shutdownSet{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      Client client(child.bindPath, id, &begun);
      for (int sequence = 0; !stop; ++sequence) {
        bool sawStart = false;
        const bool beforeShutdown = shutdownSet;
        Exchange e = client.run(sequence, &sawStart);
        if (e.outcome == Exchange::Outcome::Cut) ++cut;
        if (e.outcome != Exchange::Outcome::Answered) continue;
        ++answered;
        if (beforeShutdown || shutdownSet) ++answeredAfterShutdown;
      }
    });
  }
  // Under load: many answered, and some begun right now.
  fcgitest::pollUntil([&] { return answered >= 24 && begun != 0; }, fcgitest::kGenerousWaitMs);
  ASSERT_GE(answered.load(), 1) << "the load never got going";
  const int answeredBefore = answered;
  shutdownSet = true;
  ASSERT_TRUE(SetEvent(child.shutdownEvent.get()));
  const bool ended = child.endedWithin(30000);
  stop = true;
  for (std::thread& t : clients) t.join();

  EXPECT_TRUE(ended) << "the program did not end after its shutdown event";
  DWORD code = 99;
  GetExitCodeProcess(child.process.get().hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(cut.load(), 0) << "answers cut off";
  EXPECT_GE(answered.load(), answeredBefore);
  EXPECT_GE(answeredAfterShutdown.load(), 1) << "no request was in flight at the shutdown";
}

// Four accept threads on a socket: asked how many connections it serves at once, the library
// answers with the request objects in its loop, four once every thread has reached its accept
// (the answer is asked again until then, within a bound), and never more.
class ThreadedCapacity : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OS_LibInit(nullptr), 0); }
};

TEST_F(ThreadedCapacity, FourAcceptThreadsAnswerFourConnectionsAtOnce) {
  PoolChild child;
  peer::ChildOptions options;
  options.program = "threaded.exe";
  options.tcp = true;
  ASSERT_TRUE(peer::startPoolChild(&child, options));
  const std::string question =
      paddedRecord(fcgi::kGetValues, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "") + pair("FCGI_MPXS_CONNS", "")) +
      peer::requestBytes(1, {});
  std::string answer;
  const DWORD deadline = GetTickCount() + 20000;
  do {
    peer::Response values = peer::exchange(child.bindPath, question);
    ASSERT_EQ(values.managementRecords.size(), 1u);
    answer = values.managementRecords[0];
    EXPECT_TRUE(values.ended);
  } while (answer.find(pair("FCGI_MAX_CONNS", "4")) == std::string::npos && GetTickCount() < deadline);
  EXPECT_EQ(answer, paddedRecord(fcgi::kGetValuesResult, 0,
                                 pair("FCGI_MAX_CONNS", "4") + pair("FCGI_MAX_REQS", "4") + pair("FCGI_MPXS_CONNS", "0")));
  ASSERT_TRUE(SetEvent(child.shutdownEvent.get()));
  EXPECT_TRUE(child.endedWithin(30000));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ThreadedShutdown, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Socket" : "Pipe"; });

}  // namespace
