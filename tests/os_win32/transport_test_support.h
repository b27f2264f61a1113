// What the transport's Windows tests share: a started layer, fresh endpoint names, and the
// other end of a pipe or socket driven directly.
#pragma once

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "os_win32/os_fcgi.h"
#include "os_win32/transport_state.h"
#include "os_win32/unique_handles.h"

namespace transport_test {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OS_LibInit(nullptr), 0); }
};

// A bind path no other test process uses.
inline std::string UniqueBindPath(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

// A TCP port that was free a moment ago on every local address.
inline uint16_t FreeTcpPort() {
  win::UniqueSocket probe(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  int size = sizeof address;
  getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

inline std::string TcpBindPath(const char* host, uint16_t port) { return std::string(host) + ":" + std::to_string(port); }

inline HANDLE NativeHandleOf(int fd) { return reinterpret_cast<HANDLE>(transport::DescriptorTable[fd].handle); }
inline SOCKET NativeSocketOf(int fd) { return static_cast<SOCKET>(transport::DescriptorTable[fd].handle); }

// Waits (with a generous bound) until a client has connected to a listening pipe instance.
inline bool AwaitPipeClient(HANDLE pipe) {
  win::UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  if (ConnectNamedPipe(pipe, &overlapped)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) return false;
  if (WaitForSingleObject(event.get(), 30000) == WAIT_OBJECT_0) return true;
  CancelIo(pipe);
  return false;
}

// Completion packets waiting on a port, taken off it.
inline int TakeQueuedPackets(HANDLE port) {
  int packets = 0;
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* overlapped;
  while (GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 0) || overlapped != nullptr) ++packets;
  return packets;
}

// Reads until count bytes have arrived or the peer closes; the bytes read.
inline std::string ReadExactly(int fd, int count) {
  std::string got;
  char buffer[4096];
  while (static_cast<int>(got.size()) < count) {
    int n = OS_Read(fd, buffer, std::min<int>(sizeof buffer, count - static_cast<int>(got.size())));
    if (n <= 0) break;
    got.append(buffer, n);
  }
  return got;
}

inline std::string Pattern(int count) {
  std::string text(count, '\0');
  for (int i = 0; i < count; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

}  // namespace transport_test
