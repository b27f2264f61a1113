// Relay throughput and memory of the module's request road, against a raw pipe copy.
//
//   raw:      child ──named pipe──> this process                   N bytes, 64 KiB writes
//   response: child FastCGI app ──pipe──> runExchange ──> host session ──TCP──> client thread
//   body:     client thread ──TCP──> captureRequestBody (spool) ──> runExchange ──pipe──> child app
//
// Peak memory is the process's peak private bytes after each run; runs go from small to large, so
// the growth between the 1 MiB and the 1 GiB run is what the large relay costs.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_pair.h"

#include "exchange/exchange.h"
#include "fcgi/record.h"
#include "frontend/frontend.h"
#include "host/nshost.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/unique_handles.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr DWORD kChunk = 65536;
constexpr DWORD kReadChunk = 262144;  // readers take what is there, up to the module's own read size

// WriteFile may take fewer bytes than offered, so the pointer moves on by what was taken until the
// count is used up. A write of zero bytes counts as failure, which keeps the loop from spinning.
bool writeAll(HANDLE h, const void* bytes, DWORD count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    DWORD n = 0;
    if (!WriteFile(h, p, count, &n, nullptr) || n == 0) return false;
    p += n;
    count -= n;
  }
  return true;
}

// Reads a pipe through a 64 KiB buffer, as an application library would.
class BufferedPipe {
 public:
  // The handle is borrowed: nothing here closes it. Equal at_ and end_ mean an empty buffer, so
  // the first read() goes to the pipe.
  explicit BufferedPipe(HANDLE pipe) : pipe_(pipe), buffer_(kChunk) {}
  // True means all count bytes were delivered, across refills if need be: with 5 bytes buffered
  // and 8 wanted, it copies 5, refills and copies 3. On false, part of the target may already be
  // overwritten.
  bool read(void* bytes, DWORD count) {
    char* p = static_cast<char*>(bytes);
    while (count > 0) {
      if (at_ == end_) {
        DWORD n = 0;
        if (!ReadFile(pipe_, buffer_.data(), kChunk, &n, nullptr) || n == 0) return false;
        at_ = 0;
        end_ = n;
      }
      DWORD take = count < end_ - at_ ? count : end_ - at_;
      std::memcpy(p, buffer_.data() + at_, take);
      at_ += take;
      p += take;
      count -= take;
    }
    return true;
  }

 private:
  HANDLE pipe_;
  std::vector<char> buffer_;
  DWORD at_ = 0, end_ = 0;
};

// ---- the child programs ----

int rawWriter(uint64_t bytes) {
  // startChild passes the pipe's server end as standard input. It is duplex, so the answer goes
  // out through the same handle.
  HANDLE pipe = GetStdHandle(STD_INPUT_HANDLE);
  // The parent can open the pipe before this call. ConnectNamedPipe then returns FALSE with
  // ERROR_PIPE_CONNECTED, which is a working connection and not an error.
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  std::vector<char> chunk(kChunk, 'r');
  for (uint64_t left = bytes; left > 0;) {
    DWORD n = static_cast<DWORD>(left < kChunk ? left : kChunk);
    if (!writeAll(pipe, chunk.data(), n)) return 1;
    left -= n;
  }
  // Waits until the reader has taken everything. Exiting earlier would close the server end and
  // discard the bytes still in the pipe.
  FlushFileBuffers(pipe);
  return 0;
}

// Reads the request (discarding the body), answers with `bytes` of output in full records.
int application(uint64_t bytes) {
  HANDLE pipe = GetStdHandle(STD_INPUT_HANDLE);
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  std::vector<uint8_t> content(fcgi::kMaxContentLength + fcgi::kMaxPaddingLength);
  BufferedPipe input(pipe);
  bool bodyExpected = false;
  for (;;) {
    uint8_t header[8];
    if (!input.read(header, 8)) return 1;
    // header[6] is the padding length. Content and padding are read together, so the next read
    // starts exactly at a record header.
    DWORD length = fcgi::decodeContentLength(header) + header[6];
    if (length && !input.read(content.data(), length)) return 1;
    uint16_t contentLength = fcgi::decodeContentLength(header);
    if (header[1] == fcgi::kParams && contentLength > 0 &&
        std::string(reinterpret_cast<char*>(content.data()), contentLength).find("CONTENT_LENGTH") != std::string::npos)
      bodyExpected = true;
    // Without CONTENT_LENGTH the empty params record ends the request, and the answer starts
    // without waiting for stdin. With it, the loop goes on to the empty stdin record that closes
    // the body.
    if (header[1] == fcgi::kParams && contentLength == 0 && !bodyExpected) break;
    if (header[1] == fcgi::kStdin && contentLength == 0) break;
  }
  const char head[] = "Content-type: application/octet-stream\r\n\r\n";
  // 65528 is the largest multiple of 8 that a 16-bit content length can hold, so full records stay
  // aligned without padding. For 1 MiB that makes 16 full records and a last one of 128 bytes.
  std::vector<uint8_t> record(8 + 65528);
  fcgi::encodeRecordHeader(record.data(), fcgi::kStdout, 1, sizeof head - 1, 0);
  std::memcpy(record.data() + 8, head, sizeof head - 1);
  if (!writeAll(pipe, record.data(), 8 + sizeof head - 1)) return 1;
  // The content is filled in once, behind the room for the header; the loop rewrites just the 8
  // header bytes. With bytes at 0, as in the request body run, no such record is sent.
  std::memset(record.data() + 8, 'b', 65528);
  for (uint64_t left = bytes; left > 0;) {
    uint16_t n = static_cast<uint16_t>(left < 65528 ? left : 65528);
    uint8_t padding = fcgi::paddingFor(n);
    fcgi::encodeRecordHeader(record.data(), fcgi::kStdout, 1, n, padding);
    if (!writeAll(pipe, record.data(), 8 + n + padding)) return 1;
    left -= n;
  }
  uint8_t end[16];
  fcgi::encodeEndRequest(end, 1, 0, fcgi::kRequestComplete);
  writeAll(pipe, end, sizeof end);
  char sink[256];
  DWORD n;
  // Reads on until the other side closes, taking up whatever is left of the request. Leaving at
  // once could throw away answer bytes not yet read.
  while (ReadFile(pipe, sink, sizeof sink, &n, nullptr) && n > 0) {
  }
  return 0;
}

// ---- the parent ----

struct Child {
  win::UniqueProcessInfo process;
  std::string pipeName;  // the bind path
};

// The process id separates concurrent runs and the counter separates the children of one run: mode
// --app as second child of process 4242 gives "relay-bench---app-4242-1". The counter is
// unguarded, as just the main thread calls this.
std::string uniqueName(const char* what) {
  static int counter = 0;
  return std::string("relay-bench-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

// Starts this program as `mode` on a fresh pipe instance handed over as its standard input.
bool startChild(const char* mode, uint64_t bytes, Child& child) {
  // The pipe exists before the child starts, so the parent can connect as soon as this returns.
  // The parent's own server handle closes on return; the child's inherited one then keeps the pipe
  // alive, and its exit is what readers see as the end.
  child.pipeName = uniqueName(mode);
  std::string full = "\\\\.\\pipe\\FastCGI\\" + child.pipeName;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::UniqueFile pipe(CreateNamedPipeA(full.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, kChunk, kChunk, 0,
                                        &inherit));
  if (!pipe) return false;
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  // The path is quoted because it may hold spaces. The child sees three arguments, such as the
  // program, --app and 1048576, which main tests for.
  std::string command = std::string("\"") + self + "\" " + mode + " " + std::to_string(bytes);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = pipe.get();
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        child.process.put()) != 0;
}

// Gives up after 60 seconds without reporting it, so a stuck child delays the run but does not
// stop it.
void waitFor(Child& child) { WaitForSingleObject(child.process.get().hProcess, 60000); }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peak covers the process's whole life and never falls, so each printed figure also includes
// the runs before it.
double peakPrivateMiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<double>(counters.PeakPagefileUsage) / kMiB;
}

// Sizes are in MiB but rates in units of 1,000,000 bytes: 1 MiB in 0.001 s prints as 1048.6 MB/s.
void report(const char* what, uint64_t bytes, double elapsed) {
  std::printf("%-28s %8.1f MiB in %7.3f s: %8.1f MB/s, peak private %7.1f MiB\n", what,
              static_cast<double>(bytes) / kMiB, elapsed, static_cast<double>(bytes) / 1e6 / elapsed, peakPrivateMiB());
  std::fflush(stdout);
}

double rawCopy(uint64_t bytes) {
  Child child;
  if (!startChild("--raw-writer", bytes, child)) return 0;
  std::string full = "\\\\.\\pipe\\FastCGI\\" + child.pipeName;
  // The clock starts before the connection is made, so the child's remaining start-up time counts,
  // as it does in relay().
  auto start = std::chrono::steady_clock::now();
  win::UniqueFile pipe;
  for (int i = 0; i < 500 && !pipe; ++i) {
    pipe.reset(CreateFileA(full.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!pipe) Sleep(2);
  }
  std::vector<char> chunk(kReadChunk);
  uint64_t got = 0;
  DWORD n = 0;
  while (ReadFile(pipe.get(), chunk.data(), kReadChunk, &n, nullptr) && n > 0) got += n;
  double elapsed = seconds(std::chrono::steady_clock::now() - start);
  waitFor(child);
  if (got != bytes) std::printf("raw copy: %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                                static_cast<unsigned long long>(bytes));
  return elapsed;
}

struct Connection : fcgitest::LoopbackPair {
  Connection() { open(); }
};

// One request to a child application; with a body, the client sends `bytes` as the body, else the
// application answers with `bytes`. Returns the seconds the module spent.
double relay(uint64_t bytes, bool requestBody) {
  Child child;
  // For a body run the child is told 0 and answers with its header alone, so the timing is that of
  // the upload.
  if (!startChild("--app", requestBody ? 0 : bytes, child)) return 0;
  Connection connection;
  Session* session = nshost_session_create(connection.server, "127.0.0.1");
  nshost_session_set_body_remaining(session, requestBody ? static_cast<long long>(bytes) : 0);  // as nshttpd does
  Request* request = nshost_request_create();
  pblock_nvinsert("protocol", "HTTP/1.0", request->reqpb);
  RequestRecordPtr record(new RequestRecord);
  record->host = new HostRequest{nullptr, session, request};
  record->bindPath = child.pipeName.c_str();
  std::string lengthText = "CONTENT_LENGTH=" + std::to_string(bytes);
  std::vector<char> entry(lengthText.begin(), lengthText.end());
  entry.push_back('\0');
  // A null-terminated list of NAME=value strings, handed over in the body run, where
  // CONTENT_LENGTH tells application() to wait for stdin.
  char* variables[] = {entry.data(), nullptr};
  uint64_t received = 0;
  // The client needs its own thread: 1 GiB does not fit the socket buffers, so sender and receiver
  // must run at the same time. It sends the whole body before it reads any answer.
  std::thread client([&] {
    if (requestBody) {
      std::vector<char> chunk(kChunk, 'q');
      for (uint64_t left = bytes; left > 0;) {
        int n = static_cast<int>(left < kChunk ? left : kChunk);
        int sent = send(connection.client, chunk.data(), n, 0);
        if (sent <= 0) return;
        left -= static_cast<uint64_t>(sent);
      }
    }
    std::vector<char> chunk(kReadChunk);
    for (int n; (n = recv(connection.client, chunk.data(), kReadChunk, 0)) > 0;) received += static_cast<uint64_t>(n);
  });
  auto start = std::chrono::steady_clock::now();
  // Nonzero means success. Starting at 1 lets a response run go straight to the exchange, while a
  // failed capture skips it.
  int result = 1;
  if (requestBody) {
    // The field is set from a 32-bit value; the largest run, 1,073,741,824 bytes, fits.
    record->contentLength = static_cast<uint32_t>(bytes);
    result = captureRequestBody(record.get());
    record->variables = variables;
    std::printf("  capture took %.3f s\n", seconds(std::chrono::steady_clock::now() - start));
  }
  if (result) result = runExchange(record.get());
  // The list lives in this function's locals, so the pointer is taken out before the record is
  // released.
  record->variables = nullptr;
  // Time ends when the module returns; what the client still has to drain from the socket is not
  // counted.
  double elapsed = seconds(std::chrono::steady_clock::now() - start);
  record.reset();
  nshost_finish_response(session, request, result ? REQ_PROCEED : REQ_EXIT);
  // Ends the client's recv loop, or a send still blocked after a failed capture. Without it,
  // join() could wait forever.
  shutdown(connection.server, SD_BOTH);
  client.join();
  waitFor(child);
  if (!result) std::printf("relay failed\n");
  // received also counts the response's header bytes, so the test is for a shortfall and not for
  // equality. Reading it without a lock is sound because the thread has been joined.
  if (!requestBody && received < bytes) std::printf("client received only %llu bytes\n", static_cast<unsigned long long>(received));
  nshost_request_free(request);
  nshost_session_free(session);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // This program is also its own child, so the child modes are handled before any of the parent's
  // setup.
  if (argc == 3 && std::strcmp(argv[1], "--raw-writer") == 0) return rawWriter(std::strtoull(argv[2], nullptr, 10));
  if (argc == 3 && std::strcmp(argv[1], "--app") == 0) return application(std::strtoull(argv[2], nullptr, 10));
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  OS_LibInit(nullptr);
  nshost_configure("C:\\", 8080, "localhost");
  for (uint64_t bytes : {kMiB, 1024 * kMiB}) {
    double raw = rawCopy(bytes);
    report("raw pipe copy", bytes, raw);
    double response = relay(bytes, false);
    report("response relay", bytes, response);
    double body = relay(bytes, true);
    report("request body (spooled)", bytes, body);
    // Both runs move the same number of bytes, so the ratio of rates is the inverse ratio of
    // times: raw 0.5 s against response 2.0 s prints 25%.
    std::printf("  response at %.0f%% and body at %.0f%% of the raw copy's rate\n", 100 * raw / response, 100 * raw / body);
  }
  return 0;
}
