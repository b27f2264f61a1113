#include "os_win32/port_probe.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <vector>

#include "os_win32/unique_handles.h"

namespace os {

namespace {

// Winsock counts its startups, so this pairs one cleanup with one successful startup and leaves
// other users in the process running.
class WinsockUse {
 public:
  WinsockUse() { started_ = ::WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~WinsockUse() {
    if (started_) ::WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool started() const { return started_; }

 private:
  WSADATA data_{};
  bool started_ = false;
};

// The process listening on the port, by any local address; 0 when none is listed or the system
// keeps the owners to itself.
uint32_t listenerOf(uint16_t port) {
  ULONG size = 0;
  // With no buffer, the expected answer is the insufficient-buffer error along with the size
  // needed.
  if (::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != ERROR_INSUFFICIENT_BUFFER)
    return 0;
  std::vector<unsigned char> bytes(size);
  // The table can grow between the two calls; the second then fails and the owner counts as
  // unknown.
  if (::GetExtendedTcpTable(bytes.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) return 0;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
  // The table holds ports in network byte order: 8080 (0x1F90) reads as 0x901F until ntohs swaps
  // it.
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) return table->table[i].dwOwningPid;
  return 0;
}

std::string executableNameOf(uint32_t processId) {
  win::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return "";
  PROCESSENTRY32 entry{};
  // Process32First fails unless the record's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more; more = ::Process32Next(snapshot.get(), &entry))
    if (entry.th32ProcessID == processId) return entry.szExeFile;
  return "";
}

}  // namespace

uint32_t processRunning(const std::string& fileName) {
  win::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more; more = ::Process32Next(snapshot.get(), &entry))
    if (entry.th32ProcessID != ::GetCurrentProcessId() && ::lstrcmpiA(entry.szExeFile, fileName.c_str()) == 0)
      return entry.th32ProcessID;
  return 0;
}

PortProbe probeTcpListen(uint16_t port, bool allAddresses) {
  PortProbe probe;
  // Declared before the socket so that it is destroyed after it: the socket closes while Winsock
  // is still started.
  WinsockUse winsock;
  if (!winsock.started()) {
    probe.error = WSASYSNOTREADY;
    return probe;
  }
  win::UniqueSocket sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) {
    probe.error = ::WSAGetLastError();
    return probe;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(allAddresses ? INADDR_ANY : INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    probe.free = true;
    return probe;
  }
  // Read at once, before later system calls can replace the thread's last error.
  probe.error = ::WSAGetLastError();
  probe.inUse = probe.error == WSAEADDRINUSE;
  probe.holderId = listenerOf(port);
  if (probe.holderId != 0) probe.holderName = executableNameOf(probe.holderId);
  return probe;
}

}  // namespace os
