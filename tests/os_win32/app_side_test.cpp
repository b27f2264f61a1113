// The application side of the transport in the test's own process: accept edge cases, the
// asynchronous services over a real pipe and socket, the standard-handle path of OS_LibInit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "os_win32/os_fcgi.h"
#include "os_win32/transport_state.h"
#include "tests/fcgx/test_peer.h"
#include "tests/support/log_lines.h"
#include "tests/support/poll_until.h"

namespace {

using transport::DescriptorTable;
using transport::layer;

class AppSide : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OS_LibInit(nullptr), 0); }
};

TEST_F(AppSide, IpcCloseOfNoConnectionDoesNothing) { EXPECT_EQ(OS_IpcClose(-1), 0); }

TEST_F(AppSide, IsFcgiOnlyWithAListeningEndpoint) {
  EXPECT_EQ(OS_IsFcgi(0), 0);
  std::string bindPath = ":" + std::to_string(peer::freeTcpPort());
  ASSERT_GT(OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0), 0);
  EXPECT_EQ(OS_IsFcgi(0), 1);
}

TEST_F(AppSide, AcceptAfterShutdownRequestLeavesTheMutexAlone) {
  // The mutex is held by another thread: an accept that waited for it would never return.
  win::UniqueHandle held(CreateMutexA(nullptr, FALSE, nullptr));
  win::UniqueHandle taken(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  win::UniqueHandle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  std::thread holder([&] {
    WaitForSingleObject(held.get(), INFINITE);
    SetEvent(taken.get());
    WaitForSingleObject(done.get(), INFINITE);
    ReleaseMutex(held.get());
  });
  WaitForSingleObject(taken.get(), INFINITE);
  layer.acceptLock.reset(held.get());
  layer.listenType = transport::KIND_SOCKET_SYNC;
  OS_ShutdownPending();
  EXPECT_EQ(OS_Accept(0, 0, nullptr), -1);
  EXPECT_EQ(OS_Accept(0, 0, nullptr), -1);  // and again, without a second shutdown of the layer
  (void)layer.acceptLock.release();  // the shutdown has closed it already
  SetEvent(done.get());
  holder.join();
}

// A connected loopback client of the layer's listening socket, and the accepted end.
struct AcceptedSocket {
  win::UniqueSocket client;
  int fd = -1;
  bool accept(const std::string& port) {
    client.reset(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(std::stoi(port)));
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    fd = OS_Accept(0, 0, nullptr);
    return fd >= 0;
  }
};

// A shutdown request ends the accepts at once, but the layer stays up while a connection that was
// accepted before it is still being answered; the last close shuts it down.
TEST_F(AppSide, ShutdownWaitsForTheLastAcceptedConnection) {
  const std::string port = std::to_string(peer::freeTcpPort());
  ASSERT_GT(OS_CreateLocalIpcFd((":" + port).c_str(), 5, 0), 0);
  AcceptedSocket first, second;
  ASSERT_TRUE(first.accept(port));
  ASSERT_TRUE(second.accept(port));
  OS_ShutdownPending();
  EXPECT_EQ(OS_Accept(0, 0, nullptr), -1);
  EXPECT_EQ(OS_Accept(0, 0, nullptr), -1);
  char answer[] = "still answered";
  for (AcceptedSocket* c : {&first, &second}) {
    EXPECT_TRUE(layer.layerRunning) << "shut down under a connection in use";
    EXPECT_EQ(OS_Write(c->fd, answer, sizeof answer), static_cast<int>(sizeof answer));
    char got[sizeof answer] = {};
    EXPECT_EQ(recv(c->client.get(), got, sizeof got, MSG_WAITALL), static_cast<int>(sizeof answer));
    int probe = transport::AllocateDescriptor(transport::KIND_PIPE_SYNC, 100000, -1);
    EXPECT_GE(probe, 0) << "the table's lock is gone";
    transport::ReleaseDescriptor(probe);
    EXPECT_EQ(OS_IpcClose(c->fd), 0);
  }
  EXPECT_FALSE(layer.layerRunning) << "the last close shuts the layer down";
  EXPECT_EQ(OS_Accept(0, 0, nullptr), -1);
}

// The connection on an inherited pipe is its one listening instance: a second thread's accept
// waits until the first connection is closed, instead of taking the same connection.
TEST_F(AppSide, OnAPipeASecondAcceptWaitsForTheFirstConnectionsClose) {
  std::string name = "\\\\.\\pipe\\FastCGI\\" + peer::uniqueName("gate");
  win::UniqueFile instance(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                            PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(instance.valid());
  layer.listenHandle = instance.get();
  layer.listenType = transport::KIND_PIPE_SYNC;
  layer.connectEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  auto connectClient = [&] {
    win::UniqueFile client;
    fcgitest::pollUntil(
        [&] {
          client.reset(CreateFileA(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr));
          return client.valid();
        },
        fcgitest::kGenerousWaitMs);
    return client;
  };
  win::UniqueFile firstClient = connectClient();
  ASSERT_TRUE(firstClient.valid());
  int first = OS_Accept(0, 0, nullptr);
  ASSERT_GE(first, 0);
  std::atomic<int> second{-2};
  std::thread other([&] { second = OS_Accept(0, 0, nullptr); });
  EXPECT_FALSE(fcgitest::pollUntil([&] { return second.load() != -2; }, 1000))
      << "a second accept took the connection in use";
  EXPECT_EQ(OS_IpcClose(first), 0);
  firstClient.reset();
  win::UniqueFile secondClient = connectClient();
  EXPECT_TRUE(secondClient.valid());
  other.join();
  EXPECT_GE(second.load(), 0);
  if (second >= 0) OS_IpcClose(second);
  layer.listenType = 0;
  layer.listenHandle = INVALID_HANDLE_VALUE;
}

TEST_F(AppSide, AcceptOnACreatedPipeIsAnUnknownListenType) {
  ASSERT_GT(OS_CreateLocalIpcFd(peer::uniqueName("own").c_str(), 5, 0), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(OS_Accept(0, 0, nullptr), -1);
  EXPECT_EQ(fcgitest::logMessages(testing::internal::GetCapturedStderr()), "unknown listenType (6)\n");
}

TEST_F(AppSide, PrintLastErrorNamesTheSystemMessage) {
  testing::internal::CaptureStderr();
  SetLastError(ERROR_FILE_NOT_FOUND);
  transport::PrintLastError("unexpected ConnectNamedPipe() error");
  std::string text = fcgitest::logMessages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(text.rfind("unexpected ConnectNamedPipe() error: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("unexpected ConnectNamedPipe() error: \n").size());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
}

struct Completion {
  int calls = 0;
  int bytes = -1;
};
void recordCompletion(void* data, int bytes) {
  auto* c = static_cast<Completion*>(data);
  ++c->calls;
  c->bytes = bytes;
}

// Runs OS_DoIo until the completion has arrived or the bound has passed.
void awaitCompletion(const Completion& c) {
  for (int i = 0; i < 50 && c.calls == 0; ++i) {
    OS_Timeout tmo{0, 200000};
    OS_DoIo(&tmo);
  }
}

TEST_F(AppSide, AsyncReadAndWriteCompleteThroughDoIo) {
  std::string bindPath = peer::uniqueName("async");
  int server = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(server, 0);
  int client = OS_FcgiConnect(&bindPath[0]);  // tied to the completion port
  ASSERT_GT(client, 0);

  char out[] = "written asynchronously";
  Completion wrote;
  ASSERT_EQ(OS_AsyncWrite(client, 0, out, sizeof out, recordCompletion, &wrote), 0);
  awaitCompletion(wrote);
  EXPECT_EQ(wrote.calls, 1);
  EXPECT_EQ(wrote.bytes, static_cast<int>(sizeof out));
  char got[64] = {};
  EXPECT_EQ(OS_Read(server, got, sizeof got), static_cast<int>(sizeof out));
  EXPECT_STREQ(got, out);

  char in[64] = {};
  Completion read;
  ASSERT_EQ(OS_AsyncRead(client, 0, in, sizeof in, recordCompletion, &read), 0);
  char reply[] = "answer";
  ASSERT_EQ(OS_Write(server, reply, 6), 6);
  awaitCompletion(read);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(read.bytes, 6);
  EXPECT_EQ(std::string(in, 6), "answer");
  OS_Close(client);
  OS_Close(server);
}

TEST_F(AppSide, DoIoTimeouts) {
  OS_Timeout negative{-1, 0};
  EXPECT_EQ(OS_DoIo(&negative), 0);
  // A standard-input read without a standard-input thread is queued and never completed.
  Completion never;
  char buffer[16];
  EXPECT_EQ(OS_AsyncReadStdin(buffer, sizeof buffer, recordCompletion, &never), 0);
  OS_Timeout zero{0, 0};
  EXPECT_EQ(OS_DoIo(&zero), 0);
  EXPECT_EQ(never.calls, 0);
}

TEST_F(AppSide, SetFlagsMakesASocketAsynchronousAndCloseReadShutsItsInput) {
  std::string bindPath = "localhost:" + std::to_string(peer::freeTcpPort());
  int listener = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(listener, 0);
  int client = OS_FcgiConnect(&bindPath[0]);
  ASSERT_GT(client, 0);
  ASSERT_EQ(DescriptorTable[client].kind, transport::KIND_SOCKET_SYNC);
  OS_SetFlags(client, 1);  // only the non-blocking flag changes anything
  EXPECT_EQ(DescriptorTable[client].kind, transport::KIND_SOCKET_SYNC);
  OS_SetFlags(client, 4);
  EXPECT_EQ(DescriptorTable[client].kind, transport::KIND_SOCKET_ASYNC);
  EXPECT_EQ(OS_CloseRead(client), 0);
  EXPECT_EQ(OS_CloseRead(127), -1);
  // The connection is never accepted, so it is left to the end of the process: a close would
  // wait for a peer that never answers.
}

TEST(AppSideInit, StandardHandlesBecomeSlotsZeroToTwo) {
  int fds[3] = {-1, -1, -1};
  if (GetStdHandle(STD_OUTPUT_HANDLE) == nullptr || GetStdHandle(STD_ERROR_HANDLE) == nullptr ||
      GetStdHandle(STD_INPUT_HANDLE) == nullptr) {
    GTEST_SKIP() << "this process was started without standard handles";
  }
  ASSERT_EQ(OS_LibInit(fds), 0);
  EXPECT_EQ(fds[0], 0);
  EXPECT_EQ(fds[1], 1);
  EXPECT_EQ(fds[2], 2);
  for (int fd : fds) EXPECT_EQ(DescriptorTable[fd].kind, transport::KIND_PIPE_SYNC);
  EXPECT_EQ(layer.savedStdin, GetStdHandle(STD_INPUT_HANDLE));
  EXPECT_TRUE(layer.stdinCompletionPort.valid());
}

// A child started with CONTENT_LENGTH and its body on standard input: the standard-input thread
// reads for OS_AsyncReadStdin and OS_DoIo delivers the bytes.
TEST(AppSideInit, StandardInputArrivesThroughTheStdinThread) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::UniqueHandle childIn, toChild, fromChild, childOut;
  ASSERT_TRUE(CreatePipe(childIn.put(), toChild.put(), &inherit, 0));
  ASSERT_TRUE(CreatePipe(fromChild.put(), childOut.put(), &inherit, 0));
  SetHandleInformation(toChild.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromChild.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn.get();
  startup.hStdOutput = childOut.get();
  startup.hStdError = childOut.get();
  std::string env = peer::environmentBlock({"CONTENT_LENGTH=5"});
  std::string commandLine = "\"" + peer::binDir() + "stdin_child.exe\"";
  win::UniqueProcessInfo child;
  ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, &env[0], nullptr, &startup,
                             child.put()));
  childIn.reset();
  childOut.reset();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(toChild.get(), "hello", 5, &written, nullptr));
  std::string output;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(fromChild.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
  EXPECT_EQ(WaitForSingleObject(child.get().hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(output, "got 5: hello\r\n");  // the child's standard output is in text mode
}

}  // namespace
