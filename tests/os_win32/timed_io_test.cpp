// Transfers with a time limit and the wait for one pipe endpoint, on real pipes and sockets: a peer
// that sends nothing or takes nothing ends the transfer at the limit, one that has closed is told
// apart, and bytes that are there come at once.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os_win32/timed_io.h"
#include "tests/os_win32/transport_test_support.h"

using namespace transport_test;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A module connection and the other end of it, on a pipe or a socket.
struct Connected {
  int fd = -1;
  win::UniqueFile pipeEnd;    // the pipe's listening instance, connected
  win::UniqueSocket peer;     // the socket's accepted end
  int listenFd = -1;

  ~Connected() {
    if (fd >= 0) OS_Close(fd);
  }
  bool isPipe() const { return pipeEnd.valid(); }
  bool send(const std::string& bytes) {
    if (!isPipe()) return ::send(peer.get(), bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
    OVERLAPPED io{};
    win::UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    io.hEvent = done.get();
    DWORD written = 0;
    if (!WriteFile(pipeEnd.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, &io) &&
        GetLastError() == ERROR_IO_PENDING)
      GetOverlappedResult(pipeEnd.get(), &io, &written, TRUE);
    return written == bytes.size();
  }
  void hangUp() {
    if (isPipe()) {
      DisconnectNamedPipe(pipeEnd.get());
    } else {
      peer.reset();
    }
  }
};

void connectPipe(Connected& c) {
  std::string bindPath = UniqueBindPath("timed");
  c.listenFd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(c.listenFd, 0);
  c.fd = OS_FcgiConnect(&bindPath[0]);
  ASSERT_GE(c.fd, 0);
  HANDLE instance = NativeHandleOf(c.listenFd);
  ASSERT_TRUE(AwaitPipeClient(instance));
  // The instance stays with the test; its descriptor is given up without closing it.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), instance, GetCurrentProcess(), c.pipeEnd.put(), 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  OS_Close(c.listenFd);
}

void connectSocket(Connected& c) {
  const uint16_t port = FreeTcpPort();
  c.listenFd = OS_CreateLocalIpcFd(TcpBindPath("localhost", port).c_str(), 5, 0);
  ASSERT_GT(c.listenFd, 0);
  std::string bindPath = TcpBindPath("localhost", port);
  c.fd = OS_FcgiConnect(&bindPath[0]);
  ASSERT_GE(c.fd, 0);
  c.peer.reset(accept(NativeSocketOf(c.listenFd), nullptr, nullptr));
  ASSERT_TRUE(c.peer.valid());
  OS_Close(c.listenFd);
}

class TimedIo : public TransportTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    if (GetParam())
      connectPipe(c);
    else
      connectSocket(c);
  }
  Connected c;
};

TEST_P(TimedIo, AReadEndsAtItsLimitWhenNothingComes) {
  char buffer[64];
  const auto start = Clock::now();
  EXPECT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 300), os::kTimedOut);
  EXPECT_GE(msSince(start), 250);
  EXPECT_LT(msSince(start), 10000);
}

TEST_P(TimedIo, BytesThatAreThereComeAtOnceAndTheEndShowsAsZero) {
  ASSERT_TRUE(c.send("answer"));
  char buffer[64];
  const auto start = Clock::now();
  int n = os::readWithin(c.fd, buffer, sizeof buffer, 20000);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(buffer, 6), "answer");
  EXPECT_LT(msSince(start), 5000);
  EXPECT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 300), os::kTimedOut);
  c.hangUp();
  EXPECT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 20000), 0);
}

// A peer that takes nothing: the system's buffers fill, and the write ends at its limit.
TEST_P(TimedIo, AWriteEndsAtItsLimitWhenNothingIsTaken) {
  const std::string lots(64 << 20, 'w');
  const auto start = Clock::now();
  EXPECT_EQ(os::writeAllWithin(c.fd, lots.data(), lots.size(), 500), os::Sent::TimedOut);
  EXPECT_LT(msSince(start), 20000);
}

TEST_P(TimedIo, AWriteToAClosedConnectionSaysSo) {
  c.hangUp();
  // A socket may take a first write after its peer has gone; the next one fails.
  const std::string bytes(65536, 'x');
  os::Sent sent = os::Sent::All;
  for (int i = 0; i < 20 && sent == os::Sent::All; ++i) {
    sent = os::writeAllWithin(c.fd, bytes.data(), bytes.size(), 5000);
    if (sent == os::Sent::All) Sleep(50);
  }
  // A pipe closed before the write refuses it before any byte goes.
  ASSERT_EQ(sent, c.isPipe() ? os::Sent::Refused : os::Sent::Failed);
  EXPECT_TRUE(os::isClosedConnectionError(GetLastError())) << GetLastError();
}

// A watch that says yes `yeses` times, then no; it counts how often it was asked.
struct CountingWatch {
  int asked = 0;
  int yeses = 0;
  os::WaitWatch watch{&CountingWatch::stillWanted, this};
  static bool stillWanted(void* self) {
    auto* w = static_cast<CountingWatch*>(self);
    return w->asked++ < w->yeses;
  }
};

// A watched read asks once a second while nothing comes and ends when the watch says no; bytes that
// are there come without a question, and the connection is as it was.
TEST_P(TimedIo, AWatchedReadAsksOnceASecondUntilItIsGivenUp) {
  char buffer[64];
  CountingWatch watch;
  watch.yeses = 1;
  const auto start = Clock::now();
  EXPECT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 60000, &watch.watch), os::kGivenUp);
  EXPECT_EQ(watch.asked, 2);
  EXPECT_GE(msSince(start), 1800);
  EXPECT_LT(msSince(start), 20000);
  ASSERT_TRUE(c.send("answer"));
  CountingWatch patient;
  patient.yeses = 1000;
  ASSERT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 60000, &patient.watch), 6);
  EXPECT_EQ(std::string(buffer, 6), "answer");
  EXPECT_EQ(patient.asked, 0);
}

// A watch whose beforeWaiting counts its calls, sends `bytes` to the connection from there (as a
// peer would answer meanwhile), and says `wanted`.
struct WaitingHook {
  Connected* c = nullptr;
  std::string bytes;
  bool wanted = true;
  int calls = 0;
  os::WaitWatch watch;
  WaitingHook() {
    watch.beforeWaiting = &WaitingHook::beforeWaiting;
    watch.waitingContext = this;
  }
  static bool beforeWaiting(void* self) {
    auto* hook = static_cast<WaitingHook*>(self);
    ++hook->calls;
    if (!hook->bytes.empty()) {
      EXPECT_TRUE(hook->c->send(hook->bytes));
    }
    return hook->wanted;
  }
};

// A pipe read whose bytes are there finishes at once, without calling beforeWaiting (a socket's
// read counts as waiting); one that must wait calls it once, first, and then gets what came
// meanwhile; one it says no to is given up.
TEST_P(TimedIo, BeforeWaitingComesOnlyWhenAReadMustWait) {
  char buffer[64];
  ASSERT_TRUE(c.send("answer"));
  WaitingHook there;
  there.c = &c;
  ASSERT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 20000, &there.watch), 6);
  EXPECT_EQ(std::string(buffer, 6), "answer");
  EXPECT_EQ(there.calls, c.isPipe() ? 0 : 1);
  WaitingHook later;
  later.c = &c;
  later.bytes = "later";
  ASSERT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 20000, &later.watch), 5);
  EXPECT_EQ(std::string(buffer, 5), "later");
  EXPECT_EQ(later.calls, 1);
  WaitingHook refusing;
  refusing.wanted = false;
  const auto start = Clock::now();
  EXPECT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 20000, &refusing.watch), os::kGivenUp);
  EXPECT_EQ(refusing.calls, 1);
  EXPECT_LT(msSince(start), 10000);
}

// A watched write that the peer does not take ends when the watch says no, long before its limit.
TEST_P(TimedIo, AWatchedWriteNotTakenEndsWhenGivenUp) {
  const std::string lots(64 << 20, 'w');
  CountingWatch watch;
  const auto start = Clock::now();
  EXPECT_EQ(os::writeAllWithin(c.fd, lots.data(), lots.size(), 60000, &watch.watch), os::Sent::GivenUp);
  EXPECT_EQ(watch.asked, 1);
  EXPECT_LT(msSince(start), 20000);
}

// A watched write that the peer takes, however slowly, arrives whole and in order.
TEST_P(TimedIo, AWatchedWriteArrivesWhole) {
  std::string bytes(8 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4093);
  std::string received;
  std::thread reader([&] {
    std::vector<char> piece(65536);
    while (received.size() < bytes.size()) {
      DWORD got = 0;
      if (c.isPipe()) {
        OVERLAPPED io{};
        win::UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        io.hEvent = done.get();
        if (!ReadFile(c.pipeEnd.get(), piece.data(), static_cast<DWORD>(piece.size()), &got, &io) &&
            (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(c.pipeEnd.get(), &io, &got, TRUE)))
          break;
      } else {
        const int n = ::recv(c.peer.get(), piece.data(), static_cast<int>(piece.size()), 0);
        if (n <= 0) break;
        got = static_cast<DWORD>(n);
      }
      received.append(piece.data(), got);
      if (received.size() % (1 << 20) < got) Sleep(100);  // a pause after every MiB: the writer waits
    }
  });
  CountingWatch watch;
  watch.yeses = 1000;
  EXPECT_EQ(os::writeAllWithin(c.fd, bytes.data(), bytes.size(), 60000, &watch.watch), os::Sent::All);
  reader.join();
  EXPECT_TRUE(received == bytes) << received.size() << " bytes";
}

// What an idle connection holds, seen without waiting and without taking it: nothing, bytes (which
// a read still gets), or the other end's close.
TEST_P(TimedIo, AnIdleConnectionIsSeenQuietHoldingBytesOrClosed) {
  const auto probeBecomes = [&](os::IdleConnection wanted) {
    for (const auto start = Clock::now(); msSince(start) < 20000; Sleep(20))
      if (os::probeIdleConnection(c.fd) == wanted) return true;
    return false;
  };
  const auto start = Clock::now();
  EXPECT_EQ(os::probeIdleConnection(c.fd), os::IdleConnection::Quiet);
  EXPECT_LT(msSince(start), 5000) << "the look does not wait";
  ASSERT_TRUE(c.send("late"));
  EXPECT_TRUE(probeBecomes(os::IdleConnection::HasBytes));
  EXPECT_EQ(os::probeIdleConnection(c.fd), os::IdleConnection::HasBytes) << "nothing was taken";
  char buffer[16];
  ASSERT_EQ(os::readWithin(c.fd, buffer, sizeof buffer, 20000), 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
  EXPECT_EQ(os::probeIdleConnection(c.fd), os::IdleConnection::Quiet);
  c.hangUp();
  EXPECT_TRUE(probeBecomes(os::IdleConnection::Closed));
}

// A pipe whose other end is closed (its process ended) rather than disconnected.
TEST_F(TransportTest, APipeWhoseOtherEndIsClosedIsSeenClosed) {
  Connected c;
  connectPipe(c);
  EXPECT_EQ(os::probeIdleConnection(c.fd), os::IdleConnection::Quiet);
  c.pipeEnd.reset();
  EXPECT_EQ(os::probeIdleConnection(c.fd), os::IdleConnection::Closed);
  EXPECT_EQ(os::probeIdleConnection(-1), os::IdleConnection::Closed);
}

INSTANTIATE_TEST_SUITE_P(Transport, TimedIo, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Pipe" : "Socket"); });

// A pipe whose one instance is taken is waited for until it takes a connection again.
TEST_F(TransportTest, AWaitForAPipeEndpointEndsWhenItsInstanceIsFreeOrAtItsLimit) {
  std::string bindPath = UniqueBindPath("wait");
  int listenFd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(listenFd, 0);
  HANDLE instance = NativeHandleOf(listenFd);
  int first = OS_FcgiConnect(&bindPath[0]);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(AwaitPipeClient(instance));
  auto start = Clock::now();
  EXPECT_FALSE(os::waitForPipeEndpoint(bindPath.c_str(), 300)) << "its only instance is connected";
  EXPECT_GE(msSince(start), 250);
  // The server lets the first client go and listens again a moment later.
  std::thread server([&] {
    Sleep(200);
    DisconnectNamedPipe(instance);
    OVERLAPPED io{};
    win::UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    io.hEvent = event.get();
    ConnectNamedPipe(instance, &io);
    WaitForSingleObject(event.get(), 20000);
  });
  start = Clock::now();
  EXPECT_TRUE(os::waitForPipeEndpoint(bindPath.c_str(), 20000));
  EXPECT_LT(msSince(start), 15000);
  int second = OS_FcgiConnect(&bindPath[0]);
  EXPECT_GE(second, 0);
  server.join();
  OS_Close(second);
  OS_Close(first);
  OS_Close(listenFd);
  start = Clock::now();
  EXPECT_FALSE(os::waitForPipeEndpoint(UniqueBindPath("nobody").c_str(), 5000));
  EXPECT_LT(msSince(start), 4000) << "no such pipe: nothing to wait for";
}

}  // namespace
