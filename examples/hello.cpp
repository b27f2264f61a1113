// hello.exe: the smallest FastCGI responder.
//
//   under a pool:  started with its endpoint as standard input; nothing to configure
//   standalone:    hello.exe --port 9000   (listens on every local address, port 9000)
#include <cstdlib>
#include <cstring>

#include "fcgx/fcgiapp.h"

int main(int argc, char** argv) {
  if (FCGX_Init() != 0) return 1;
  int listenSocket = 0;
  if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
    char path[32] = ":";
    std::strncat(path, argv[2], sizeof path - 2);
    listenSocket = FCGX_OpenSocket(path, 64);
    if (listenSocket < 0) return 1;
  }
  FCGX_Request request;
  FCGX_InitRequest(&request, listenSocket, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    FCGX_PutS("Content-type: text/plain\r\n\r\nHello, World!\n", request.out);
  }
  return 0;
}
