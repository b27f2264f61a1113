// A local program that takes endpoints meant for the module's application processes, and counts
// what reaches it. Its report file is rewritten after each change:
//   ready pid=<id>          its endpoint exists
//   accepted=<n> bytes=<m>  connections it accepted and bytes it received on them
//
//   endpoint_squatter <report> pipe-first <pipe name>   makes the first instance of a pipe name
//   endpoint_squatter <report> pipe-grab <pipe name>    occupies the name's listening instance as
//                                                       a client, then serves an instance of its own
//   endpoint_squatter <report> tcp <port>               listens on the port (every local address)
// It runs until it is ended.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string reportPath;
unsigned long accepted = 0;
unsigned long received = 0;

void writeReport() {
  char text[128];
  int length = std::snprintf(text, sizeof text, "ready pid=%lu\naccepted=%lu bytes=%lu\n", GetCurrentProcessId(),
                             accepted, received);
  HANDLE file = CreateFileA(reportPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
}

HANDLE makeInstance(const char* name, DWORD firstInstance) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | firstInstance, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

// Accepts on `pipe` for ever, counting connections and bytes.
int servePipe(HANDLE pipe) {
  writeReport();
  for (;;) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 3;
    ++accepted;
    writeReport();
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      received += got;
      writeReport();
    }
    DisconnectNamedPipe(pipe);
  }
}

int serveTcp(unsigned short port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) return 2;
  writeReport();
  for (;;) {
    SOCKET peer = accept(listener, nullptr, nullptr);
    if (peer == INVALID_SOCKET) return 3;
    ++accepted;
    writeReport();
    char buffer[4096];
    for (int got; (got = recv(peer, buffer, sizeof buffer, 0)) > 0;) {
      received += static_cast<unsigned long>(got);
      writeReport();
    }
    closesocket(peer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: endpoint_squatter <report> pipe-first|pipe-grab|tcp <pipe name or port>\n");
    return 1;
  }
  reportPath = argv[1];
  const std::string mode = argv[2];
  const char* target = argv[3];
  if (mode == "tcp") return serveTcp(static_cast<unsigned short>(std::atoi(target)));
  if (mode == "pipe-first") {
    HANDLE pipe = makeInstance(target, FILE_FLAG_FIRST_PIPE_INSTANCE);
    return pipe == INVALID_HANDLE_VALUE ? 2 : servePipe(pipe);
  }
  if (mode == "pipe-grab") {
    // The genuine instance, taken as a client and held: the next client can only reach ours.
    HANDLE genuine = CreateFileA(target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (genuine == INVALID_HANDLE_VALUE) return 2;
    HANDLE pipe = makeInstance(target, 0);
    return pipe == INVALID_HANDLE_VALUE ? 2 : servePipe(pipe);
  }
  return 1;
}
