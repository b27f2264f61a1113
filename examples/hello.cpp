// hello.exe: the smallest FastCGI responder.
//
//   under a pool:  started with its endpoint as standard input; nothing to configure
//   standalone:    hello.exe --port 9000   (listens on every local address, port 9000)
//   as plain CGI:  started with ordinary standard handles, it answers once on standard output
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fcgx/fcgiapp.h"

namespace {

constexpr char kAnswer[] = "Content-type: text/plain\r\n\r\nHello, World!\n";

}  // namespace

int main(int argc, char** argv) {
  if (FCGX_Init() != 0) return 1;
  const bool standalone = argc == 3 && std::strcmp(argv[1], "--port") == 0;
  if (!standalone && FCGX_IsCGI()) {
    _setmode(_fileno(stdout), _O_BINARY);  // the CR LF of the header block stay as they are
    std::fwrite(kAnswer, 1, sizeof kAnswer - 1, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  int listenSocket = 0;
  if (standalone) {
    char path[32] = ":";
    std::strncat(path, argv[2], sizeof path - 2);
    listenSocket = FCGX_OpenSocket(path, 64);
    if (listenSocket < 0) return 1;
  }
  FCGX_Request request;
  FCGX_InitRequest(&request, listenSocket, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    FCGX_PutStr(kAnswer, sizeof kAnswer - 1, request.out);
  }
  return 0;
}
