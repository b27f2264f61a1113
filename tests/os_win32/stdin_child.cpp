// stdin_child.exe: initialises the transport with an array of standard descriptors and reads its
// standard input through OS_AsyncReadStdin and OS_DoIo; prints what arrived as "got N: bytes".
#include <cstdio>
#include <cstdlib>

#include "os_win32/os_fcgi.h"

namespace {

struct Arrival {
  int bytes = -1;
};

void arrived(void* data, int bytes) { static_cast<Arrival*>(data)->bytes = bytes; }

}  // namespace

int main() {
  int fds[3];
  if (OS_LibInit(fds) != 0) return 2;
  char buffer[64] = {};
  Arrival arrival;
  int want = std::atoi(std::getenv("CONTENT_LENGTH") ? std::getenv("CONTENT_LENGTH") : "0");
  if (OS_AsyncReadStdin(buffer, want, arrived, &arrival) != 0) return 3;
  for (int i = 0; i < 20 && arrival.bytes < 0; ++i) OS_DoIo(nullptr);
  std::printf("got %d: %.*s\n", arrival.bytes, arrival.bytes > 0 ? arrival.bytes : 0, buffer);
  std::fflush(stdout);
  return 0;
}
