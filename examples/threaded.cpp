// threaded.exe: a FastCGI responder with several accept threads, each with a request object of
// its own, all calling FCGX_Accept_r at once.
//
//   under a pool:  started with its endpoint as standard input; when its shutdown event is set,
//                  every request in flight is answered, each thread's accept returns -1 and the
//                  program ends
//   standalone:    threaded.exe --port 9000 [--threads N]     (4 threads unless told otherwise)
//
// The answer is "Content-type: text/plain", a line "thread T" and the request body back. With
// QUERY_STRING "work=MS" the thread sends that line, then works MS milliseconds before the body.
// With "gather=N" it waits (10 s at most) until N requests are in the program at once, and says
// "in flight P", the most it saw meanwhile. On a socket the threads answer at the same time; on a
// pipe, whose one instance carries one connection at a time, they take turns.
//
// The threads call FCGX_Accept_r only once all of them run: the library tells the web server
// that it serves as many requests at once as it has request objects in its loop.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fcgx/fcgiapp.h"

namespace {

// The body as announced by CONTENT_LENGTH, or, without one (a chunked upload), to the end of the
// input stream.
std::string readBody(FCGX_Request& request) {
  const char* length = FCGX_GetParam("CONTENT_LENGTH", request.envp);
  const bool announced = length && *length;
  size_t left = announced ? std::strtoul(length, nullptr, 10) : static_cast<size_t>(-1);
  std::string body;
  char chunk[16384];
  while (left > 0) {
    int n = FCGX_GetStr(chunk, static_cast<int>(left < sizeof chunk ? left : sizeof chunk), request.in);
    if (n <= 0) break;
    body.append(chunk, static_cast<size_t>(n));
    left -= static_cast<size_t>(n);
  }
  return body;
}

// The requests in the program at once, for "gather=N"; and the start line of the threads.
std::mutex together;
std::condition_variable changed;
int inFlight = 0;
int mostInFlight = 0;
int threadsRunning = 0;

// Waits until `wanted` requests are in flight, or 10 s; the most seen at once meanwhile.
int gather(int wanted) {
  std::unique_lock<std::mutex> hold(together);
  mostInFlight = std::max(mostInFlight, ++inFlight);
  changed.notify_all();
  changed.wait_for(hold, std::chrono::seconds(10), [wanted] { return mostInFlight >= wanted; });
  const int most = mostInFlight;
  --inFlight;
  return most;
}

void waitForEveryThread(int threads) {
  std::unique_lock<std::mutex> hold(together);
  ++threadsRunning;
  changed.notify_all();
  changed.wait(hold, [threads] { return threadsRunning >= threads; });
}

void answer(FCGX_Request& request, int thread) {
  const std::string body = readBody(request);
  FCGX_FPrintF(request.out, "Content-type: text/plain\r\n\r\nthread %d\n", thread);
  const char* query = FCGX_GetParam("QUERY_STRING", request.envp);
  if (query && std::strncmp(query, "work=", 5) == 0) {
    FCGX_FFlush(request.out);
    Sleep(static_cast<DWORD>(std::atoi(query + 5)));
  }
  if (query && std::strncmp(query, "gather=", 7) == 0) FCGX_FPrintF(request.out, "in flight %d\n", gather(std::atoi(query + 7)));
  FCGX_PutStr(body.data(), static_cast<int>(body.size()), request.out);
}

void serve(int listenSocket, int thread, int threads) {
  waitForEveryThread(threads);
  FCGX_Request request;
  FCGX_InitRequest(&request, listenSocket, 0);
  while (FCGX_Accept_r(&request) >= 0) answer(request, thread);
  FCGX_Free(&request, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (FCGX_Init() != 0) return 1;
  int listenSocket = 0;
  int threads = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) {
      std::string path = std::string(":") + argv[i + 1];
      listenSocket = FCGX_OpenSocket(path.c_str(), 64);
      if (listenSocket < 0) return 1;
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threads = std::atoi(argv[i + 1]);
    }
  }
  if (threads < 1) threads = 1;
  std::vector<std::thread> accepting;
  for (int t = 0; t < threads; ++t) accepting.emplace_back(serve, listenSocket, t, threads);
  for (std::thread& t : accepting) t.join();
  return 0;
}
