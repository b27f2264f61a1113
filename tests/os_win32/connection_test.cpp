// Connections through descriptors on real pipes and sockets: open, short reads, peer close,
// the socket close's drain, busy pipes, the descriptor rules.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os_win32/timed_io.h"
#include "tests/os_win32/transport_test_support.h"
#include "tests/support/log_lines.h"

using namespace transport_test;
using transport::DescriptorTable;
using transport::layer;

namespace {

// Runs connections through descriptors over real pipes and sockets, mostly from OS_FcgiConnect to
// OS_Close. The two fixtures open a listening descriptor in SetUp, so their tests start with an
// endpoint ready. On a pipe the listening descriptor itself becomes the server end, and both ends
// go through the layer. On TCP the far end is a plain socket accepted directly, which shows the
// layer's sending and closing from outside. The later tests work on the descriptor table: which
// entry is chosen, threads competing for entries, and growth past 128.
class PipeConnection : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    bindPath = UniqueBindPath("conn");
    listenFd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
    // Above 0, not merely non-negative: entry 0 is handed out only to a caller that asks for it by
    // number.
    ASSERT_GT(listenFd, 0);
  }
  std::string bindPath;
  int listenFd = -1;
};

TEST_F(PipeConnection, ConnectsReadsWritesAndSeesThePeerClose) {
  int client = OS_FcgiConnect(&bindPath[0]);
  ASSERT_GT(client, 0);
  EXPECT_EQ(DescriptorTable[client].kind, transport::KIND_PIPE_ASYNC);
  // A pipe has no separate accept step that yields a new descriptor, so the test waits until the
  // client is on the listening instance before it uses listenFd as the server end.
  ASSERT_TRUE(AwaitPipeClient(NativeHandleOf(listenFd)));

  std::string request = Pattern(1000);
  EXPECT_EQ(OS_Write(client, &request[0], 1000), 1000);
  char part[100];
  EXPECT_EQ(OS_Read(listenFd, part, sizeof part), 100) << "a read returns what it was asked for at most";
  // The 900 bytes the first read did not ask for must still be in the pipe: 100 + 900 gives the
  // whole request, in order.
  EXPECT_EQ(std::string(part, 100) + ReadExactly(listenFd, 900), request);

  std::string reply = Pattern(3000);
  EXPECT_EQ(OS_Write(listenFd, &reply[0], 3000), 3000);
  EXPECT_EQ(ReadExactly(client, 3000), reply);

  // The descriptors are of the asynchronous kind, yet each read and write above finishes within
  // its call. A packet left on the shared port would be picked up by a later wait that has nothing
  // to do with it.
  EXPECT_EQ(TakeQueuedPackets(layer.completionPort.get()), 0) << "blocking pipe I/O queues no completion";

  EXPECT_EQ(OS_Close(client), 0);
  char byte;
  EXPECT_EQ(OS_Read(listenFd, &byte, 1), 0) << "the peer's close is the end of data";
  EXPECT_EQ(OS_Close(client), -1) << "a second close of the same descriptor";
  EXPECT_EQ(OS_Close(listenFd), 0);
}

// A server can end by closing its handle or by disconnecting the instance and keeping the handle.
// Windows reports the two to a reading client as different errors, a broken pipe and a pipe not
// connected, and both have to come out as 0, the end of data.
TEST_F(TransportTest, ClientReadsZeroAfterTheServerEnds) {
  struct Case { const char* how; bool (*end)(int listenFd); } cases[] = {
      {"close", [](int listenFd) { return OS_Close(listenFd) == 0; }},
      {"disconnect", [](int listenFd) { return DisconnectNamedPipe(NativeHandleOf(listenFd)) != FALSE; }},
  };
  for (const auto& c : cases) {
    std::string bindPath = UniqueBindPath("ends");
    int listenFd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
    ASSERT_GT(listenFd, 0);
    int client = OS_FcgiConnect(&bindPath[0]);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(AwaitPipeClient(NativeHandleOf(listenFd)));
    char reply[] = "last words";
    ASSERT_EQ(OS_Write(listenFd, reply, 10), 10);
    // The reply is read before the server ends, because DisconnectNamedPipe discards bytes the
    // client has not read yet; in the other order the second case would lose them.
    EXPECT_EQ(ReadExactly(client, 10), "last words") << c.how;
    ASSERT_TRUE(c.end(listenFd)) << c.how;
    char byte;
    EXPECT_EQ(OS_Read(client, &byte, 1), 0) << c.how;
    OS_Close(client);
    OS_Close(listenFd);
  }
}

TEST_F(PipeConnection, EveryInstanceBusyGivesPipeBusy) {
  int first = OS_FcgiConnect(&bindPath[0]);
  ASSERT_GT(first, 0);
  // Cleared so that the code checked below comes from the second connect. The fixture made one
  // instance and the first client holds it.
  SetLastError(0);
  EXPECT_EQ(OS_FcgiConnect(&bindPath[0]), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  OS_Close(first);
}

// Both this and the busy case return -1, so the error code is the only thing that tells a caller
// whether waiting for a free instance makes sense.
TEST_F(TransportTest, MissingPipeGivesFileNotFound) {
  std::string bindPath = UniqueBindPath("absent");
  EXPECT_EQ(OS_FcgiConnect(&bindPath[0]), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PipeConnection, FullTableClosesWhatTheConnectOpened) {
  std::vector<int> fillers;
  // Fills the table until allocation refuses. No real handle stands behind 100000, which is why
  // the entries are given back with ReleaseDescriptor and not with OS_Close, which would have a
  // handle to close.
  for (int fd; (fd = transport::AllocateDescriptor(transport::KIND_PIPE_SYNC, 100000, -1)) >= 0;) fillers.push_back(fd);
  EXPECT_EQ(OS_FcgiConnect(&bindPath[0]), -1);
  for (int fd : fillers) transport::ReleaseDescriptor(fd);
  win::UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  // Asks the server end what became of the client. ERROR_NO_DATA means one connected and closed
  // its handle; a handle left open by the failed connect would give ERROR_PIPE_CONNECTED, and no
  // client at all ERROR_IO_PENDING. The pipe is asynchronous, so the call needs an OVERLAPPED with
  // an event.
  EXPECT_FALSE(ConnectNamedPipe(NativeHandleOf(listenFd), &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA)) << "a client came and has closed again";
}

// A TCP listener on a port found at run time, bound through the localhost form and so reachable on
// the loopback address only.
class TcpConnection : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    port = FreeTcpPort();
    std::string listenPath = TcpBindPath("localhost", port);
    listenFd = OS_CreateLocalIpcFd(listenPath.c_str(), 5, 0);
    ASSERT_GT(listenFd, 0);
  }
  // Connects through the layer and accepts the other end directly.
  int connect(const char* host, win::UniqueSocket* peer) {
    std::string bindPath = TcpBindPath(host, port);
    int fd = OS_FcgiConnect(&bindPath[0]);
    // Accepts only after a successful connect; without one, accept would wait for a connection
    // that never comes. Connecting first works on one thread because the system completes the
    // connection into the listen queue.
    if (fd > 0) peer->reset(accept(NativeSocketOf(listenFd), nullptr, nullptr));
    return fd;
  }
  uint16_t port = 0;
  int listenFd = -1;
};

TEST_F(TcpConnection, ConnectsToLocalhostForBothSpellings) {
  // The empty host gives a bind path that starts with the colon, for which the connecting side
  // takes localhost as the host.
  for (const char* host : {"", "localhost"}) {
    win::UniqueSocket peer;
    int fd = connect(host, &peer);
    ASSERT_GT(fd, 0) << host;
    EXPECT_EQ(DescriptorTable[fd].kind, transport::KIND_SOCKET_SYNC);
    // Starts with the flag set, so that a query that wrote nothing would fail the check below.
    DWORD flags = HANDLE_FLAG_INHERIT;
    ASSERT_TRUE(GetHandleInformation(NativeHandleOf(fd), &flags));
    EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT) << "a child started meanwhile does not get the connection";
    ASSERT_TRUE(peer.valid());
    // With the peer gone first, OS_Close finds the end of data at once and has nothing to wait
    // for.
    peer.reset();
    EXPECT_EQ(OS_Close(fd), 0);
  }
}

TEST_F(TcpConnection, ShortReadsAndPeerClose) {
  win::UniqueSocket peer;
  int fd = connect("", &peer);
  ASSERT_GT(fd, 0);
  std::string request = Pattern(1000);
  EXPECT_EQ(OS_Write(fd, &request[0], 1000), 1000);
  std::string got(1000, '\0');
  int have = 0;
  // A stream keeps no message bounds: one write of 1000 bytes may arrive in several pieces, so the
  // loop adds them up.
  while (have < 1000) {
    int n = recv(peer.get(), &got[have], 1000 - have, 0);
    ASSERT_GT(n, 0);
    have += n;
  }
  EXPECT_EQ(got, request);

  send(peer.get(), request.data(), 1000, 0);
  char part[100];
  int n = OS_Read(fd, part, sizeof part);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 100);
  // The first read may give fewer than the 100 bytes asked for, so the rest is worked out from n:
  // after 60 bytes, 940 are still to come.
  EXPECT_EQ(std::string(part, n) + ReadExactly(fd, 1000 - n), request);
  peer.reset();
  EXPECT_EQ(OS_Read(fd, part, sizeof part), 0) << "the peer's close";
  EXPECT_EQ(OS_Close(fd), 0);
}

TEST_F(TcpConnection, CloseShutsSendingFirstAndDrainsWhatThePeerStillSends) {
  win::UniqueSocket peer;
  int fd = connect("", &peer);
  ASSERT_GT(fd, 0);
  // The peer needs a thread of its own because the two sides wait on each other. Its recv returns
  // 0 only once the layer has shut down sending, and OS_Close is still draining while the 100
  // bytes arrive. Closing the peer then ends the drain.
  std::thread peerSide([&] {
    char byte;
    int sawEnd = recv(peer.get(), &byte, 1, 0);  // the close's shutdown of sending
    std::string tail = Pattern(100);
    if (sawEnd == 0) send(peer.get(), tail.data(), 100, 0);
    peer.reset();
  });
  EXPECT_EQ(OS_Close(fd), 0);
  // The thread uses the local peer by reference and must be finished before that goes out of
  // scope.
  peerSide.join();
}

// The peer stays open and silent for the whole close, so only a time limit within OS_Close can end
// the drain. The 30 seconds are the test's generous ceiling, not the length of that limit.
TEST_F(TcpConnection, CloseOfAPeerThatNeitherSendsNorClosesIsBounded) {
  win::UniqueSocket peer;
  int fd = connect("", &peer);
  ASSERT_GT(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OS_Close(fd), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A listening socket has no peer whose data could be drained, so its close has to skip the wait;
// hence a much tighter ceiling than in the test above.
TEST_F(TcpConnection, CloseOfAListeningSocketDoesNotWait) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OS_Close(listenFd), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(TransportTest, UnknownHostNamesTheWholeBindPath) {
  char bindPath[] = "nosuchhost.invalid:8000";
  testing::internal::CaptureStderr();
  EXPECT_EQ(OS_FcgiConnect(bindPath), -1);
  EXPECT_EQ(fcgitest::logMessages(testing::internal::GetCapturedStderr()), "Unknown host: nosuchhost.invalid:8000\n");

  // The module's own connect leaves the wording to its request's failure line.
  testing::internal::CaptureStderr();
  EXPECT_EQ(os::connectWithin(bindPath, 1000), -1);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TransportTest, DescriptorsNotOpenOrOutOfRangeFail) {
  char buffer[8] = {};
  char commandLine[] = "cmd.exe /c exit";
  PROCESS_INFORMATION info{};
  // Below the table, inside its first 128 entries but not open, and beyond them. The command line
  // is one that could run, which leaves the descriptor as the reason for the spawn to fail.
  for (int fd : {-1, 0, 50, 127, 128, 100000}) {
    EXPECT_EQ(OS_Read(fd, buffer, sizeof buffer), -1) << fd;
    EXPECT_EQ(OS_Write(fd, buffer, sizeof buffer), -1) << fd;
    EXPECT_EQ(OS_Close(fd), -1) << fd;
    EXPECT_EQ(OS_SpawnChild(commandLine, fd, &info, nullptr), -1) << fd;
  }
}

TEST_F(TransportTest, AllocationRules) {
  using transport::AllocateDescriptor;
  struct Case { uint32_t handle; int requested; int expected; } cases[] = {
      {7, -1, 7},        // the handle's own number, free
      {7, -1, 1},        // taken: the lowest free entry from 1
      {200, -1, 2},      // a handle beyond the table
      {300, 7, -1},      // a requested slot in use fails even while others are free
      {300, 0, 0},       // entry 0 only when asked for
      {0, -1, -1},       // a handle that is no handle
      {0x80000000u, -1, -1},
      {300, 128, 3},     // a slot beyond the table is no request
  };
  // The cases share one table and build on each other. Entries 7, 1 and 2 are taken by the first
  // three, so the last, whose request for 128 counts as none, searches from 1 and gets 3.
  for (const auto& c : cases) {
    EXPECT_EQ(AllocateDescriptor(transport::KIND_PIPE_SYNC, c.handle, c.requested), c.expected)
        << c.handle << " " << c.requested;
  }
  EXPECT_EQ(DescriptorTable[7].fileOffset, -1);
  transport::ReleaseDescriptor(7);
  EXPECT_EQ(DescriptorTable[7].kind, transport::KIND_FREE);
  EXPECT_EQ(AllocateDescriptor(transport::KIND_PIPE_SYNC, 7, -1), 7) << "a released number is handed out again";
}

// At most eight entries are held at a time, so the threads keep competing for the same few low
// numbers. Each stores a handle value of its own, and an entry given to two threads shows up as a
// foreign value.
TEST_F(TransportTest, ConcurrentAllocationsNeverShareAnEntry) {
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([t, &clashes] {
      uint32_t handle = 1000 + t;  // beyond the table: every thread searches from entry 1
      for (int i = 0; i < 2000; ++i) {
        int fd = transport::AllocateDescriptor(transport::KIND_PIPE_SYNC, handle, -1);
        if (fd < 0) continue;
        if (DescriptorTable[fd].handle != handle) ++clashes;
        // Gives the other threads a chance to overwrite the entry between the two checks.
        std::this_thread::yield();
        if (DescriptorTable[fd].handle != handle) ++clashes;
        transport::ReleaseDescriptor(fd);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
}

// More endpoints open at once than the table's first 128 entries: the table grows, the first
// descriptors stay what they were, and every connection works through its own descriptor.
TEST_F(TransportTest, DescriptorsBeyondTheFirst128Work) {
  constexpr int kPairs = 150;  // a listening instance and a client each: 300 descriptors
  const std::string bindPath = UniqueBindPath("many");
  std::vector<int> listening, clients;
  for (int i = 0; i < kPairs; ++i) {
    listening.push_back(OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0));
    ASSERT_GT(listening.back(), 0) << i;
  }
  std::string connectPath = bindPath;
  for (int i = 0; i < kPairs; ++i) {
    clients.push_back(OS_FcgiConnect(&connectPath[0]));
    ASSERT_GT(clients.back(), 0) << i << " error " << GetLastError();
  }
  std::vector<int> all = listening;
  all.insert(all.end(), clients.begin(), clients.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two endpoints share a descriptor";
  // 300 different numbers, all above 0, cannot all be below 300. Entry 300 lies past two tables of
  // 128 (256), so the capacity must be at least three (384).
  EXPECT_GE(all.back(), 2 * kPairs) << "the table grew";
  EXPECT_GE(DescriptorTable.capacity(), 3 * transport::kTableSize);

  // Each client's bytes reach the one listening instance it opened, whichever that is.
  for (int i = 0; i < kPairs; ++i) {
    // 1000 to 1149 are all four digits long, so every message is 4 bytes and sorting them as text
    // also sorts them by number.
    std::string word = std::to_string(1000 + i);
    ASSERT_EQ(OS_Write(clients[i], &word[0], 4), 4) << clients[i];
  }
  std::vector<std::string> received;
  for (int fd : listening) {
    ASSERT_TRUE(AwaitPipeClient(NativeHandleOf(fd))) << fd;
    received.push_back(ReadExactly(fd, 4));
  }
  std::sort(received.begin(), received.end());
  // Which instance a client got is the system's choice, hence the sort. A full match then shows
  // that no word was lost, doubled or sent through another client's descriptor.
  for (int i = 0; i < kPairs; ++i) EXPECT_EQ(received[i], std::to_string(1000 + i));
  for (int fd : all) EXPECT_EQ(OS_Close(fd), 0) << fd;
  EXPECT_FALSE(transport::isOpenDescriptor(all.back()));
  int again = OS_FcgiConnect(&connectPath[0]);
  EXPECT_EQ(again, -1) << "no listening instance is left";
}

}  // namespace
