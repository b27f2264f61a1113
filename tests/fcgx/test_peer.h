// The web server's side of the tests: children started the way the module's pool starts them,
// and a small FastCGI client that speaks to them through the transport's descriptors.
//
//   startPoolChild: endpoint (OS_CreateLocalIpcFd) + inheritable shutdown event and mutex
//                   + environment block + OS_SpawnChild, then the parent's copy is closed
//   exchange:       begin-request, params, stdin records; reads to the end-request or EOF
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fcgi/record.h"
#include "fcgi/record_assembler.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/unique_handles.h"
#include "tests/fcgi/record_bytes.h"
#include "tests/support/poll_until.h"

namespace peer {

inline std::string binDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

inline unsigned freeTcpPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

inline std::string uniqueName(const char* what) {
  static int counter = 0;
  return std::string("fcgx-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

// The current environment without the handshake variables, plus `extra` entries.
inline std::string environmentBlock(const std::vector<std::string>& extra) {
  std::string block;
  char* env = GetEnvironmentStringsA();
  for (char* p = env; *p; p += strlen(p) + 1) {
    std::string entry(p);
    if (entry.rfind("_FCGI_", 0) == 0 || entry.rfind("FCGI_WEB_SERVER_ADDRS=", 0) == 0) continue;
    block += entry;
    block += '\0';
  }
  FreeEnvironmentStringsA(env);
  for (const std::string& e : extra) {
    block += e;
    block += '\0';
  }
  block += '\0';
  return block;
}

inline HANDLE inheritable(HANDLE h) {
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

struct PoolChild {
  std::string bindPath;
  win::UniqueHandle shutdownEvent;
  win::UniqueHandle mutex;
  win::UniqueProcessInfo process;
  bool started = false;

  ~PoolChild() {
    if (started && WaitForSingleObject(process.get().hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process.get().hProcess, 1);
      WaitForSingleObject(process.get().hProcess, 5000);
    }
  }
  bool endedWithin(DWORD ms) { return WaitForSingleObject(process.get().hProcess, ms) == WAIT_OBJECT_0; }
};

struct ChildOptions {
  const char* program = "echo.exe";
  bool tcp = false;
  const char* impersonate = nullptr;   // "1" or "0" for _FCGI_NTAUTH_IMPERSONATE_
  HANDLE mutex = nullptr;              // an accept mutex of the test's own, else a new one
  std::vector<std::string> extraEnv;
};

// Starts a child the way the pool does; false when any step fails.
inline bool startPoolChild(PoolChild* child, const ChildOptions& options) {
  child->bindPath = options.tcp ? ":" + std::to_string(freeTcpPort()) : uniqueName("pipe");
  int listenFd = OS_CreateLocalIpcFd(child->bindPath.c_str(), 5, 0);
  if (listenFd < 0) return false;
  child->shutdownEvent.reset(inheritable(CreateEventA(nullptr, TRUE, FALSE, nullptr)));
  HANDLE mutex = options.mutex;
  if (!mutex) {
    child->mutex.reset(inheritable(CreateMutexA(nullptr, FALSE, nullptr)));
    mutex = child->mutex.get();
  }
  std::vector<std::string> env = options.extraEnv;
  env.push_back("_FCGI_SHUTDOWN_EVENT_=" + std::to_string(reinterpret_cast<intptr_t>(child->shutdownEvent.get())));
  env.push_back("_FCGI_MUTEX_=" + std::to_string(reinterpret_cast<intptr_t>(mutex)));
  if (options.impersonate) env.push_back(std::string("_FCGI_NTAUTH_IMPERSONATE_=") + options.impersonate);
  std::string block = environmentBlock(env);
  // A program named by a path of its own is taken as it is; a bare name is one beside the test.
  const std::string program = options.program;
  const bool hasPath = program.find_first_of(":\\/") != std::string::npos;
  std::string commandLine = "\"" + (hasPath ? program : binDir() + program) + "\"";
  int rc = OS_SpawnChild(&commandLine[0], listenFd, child->process.put(), &block[0]);
  OS_Close(listenFd);
  child->started = rc == 0;
  return child->started;
}

// Connects to the child's endpoint, waiting while it is between two connections.
inline int connectTo(const std::string& bindPath, DWORD patienceMs = 10000) {
  int fd = -1;
  fcgitest::pollUntil([&] { return (fd = OS_FcgiConnect(const_cast<char*>(bindPath.c_str()))) >= 0; },
                      static_cast<int>(patienceMs));
  return fd;
}

inline bool writeAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    int n = OS_Write(fd, const_cast<char*>(bytes.data()) + at, static_cast<int>(bytes.size() - at));
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

inline std::string beginRecord(uint16_t id, uint16_t role, bool keep) {
  uint8_t b[16];
  fcgi::encodeBeginRequest(b, id, role, keep);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

// The records of one whole request; the body goes out in records of at most 8184 bytes.
inline std::string requestBytes(uint16_t id, const std::vector<std::pair<std::string, std::string>>& params,
                                const std::string& body = "", uint16_t role = fcgi::kRoleResponder,
                                bool keep = false, const std::string& data = "") {
  std::string bytes = beginRecord(id, role, keep);
  std::string pairs;
  // A request with a body announces it, as a web server does.
  if (!body.empty()) pairs += testing_records::pair("CONTENT_LENGTH", std::to_string(body.size()));
  for (const auto& p : params) pairs += testing_records::pair(p.first, p.second);
  if (!pairs.empty()) bytes += testing_records::paddedRecord(fcgi::kParams, id, pairs);
  bytes += testing_records::paddedRecord(fcgi::kParams, id, "");
  for (size_t at = 0; at < body.size(); at += 8184) bytes += testing_records::paddedRecord(fcgi::kStdin, id, body.substr(at, 8184));
  bytes += testing_records::paddedRecord(fcgi::kStdin, id, "");
  if (role == fcgi::kRoleFilter) {
    for (size_t at = 0; at < data.size(); at += 8184) bytes += testing_records::paddedRecord(fcgi::kData, id, data.substr(at, 8184));
    bytes += testing_records::paddedRecord(fcgi::kData, id, "");
  }
  return bytes;
}

struct Response {
  std::string out;
  std::string err;
  bool ended = false;            // the end-request record of the awaited request arrived
  std::vector<std::pair<uint16_t, uint8_t>> ends;  // every end-request: id, protocol status
  uint32_t appStatus = 0;
  uint8_t protocolStatus = 0xFF;
  std::vector<std::string> managementRecords;  // whole records with request id 0
  size_t largestContent = 0;
  bool closed = false;           // the application closed the connection
};

// Reads records until the end-request record of request `awaitId` or until the connection closes.
inline Response readResponse(int fd, uint16_t awaitId = 1) {
  Response r;
  auto owned = std::make_unique<fcgi::RecordAssembler>();  // of this call: clients run in threads
  fcgi::RecordAssembler& assembler = *owned;
  char buffer[8192];
  for (;;) {
    int n = OS_Read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    size_t at = 0;
    while (at < static_cast<size_t>(n)) {
      at += assembler.feed(reinterpret_cast<uint8_t*>(buffer) + at, static_cast<size_t>(n) - at);
      if (!assembler.ready()) break;
      fcgi::RecordView rec = assembler.record();
      std::string content(reinterpret_cast<const char*>(rec.content), rec.contentLength);
      if (rec.contentLength > r.largestContent) r.largestContent = rec.contentLength;
      if (rec.requestId == 0) r.managementRecords.push_back(testing_records::paddedRecord(rec.type, 0, content));
      if (rec.type == fcgi::kStdout) r.out += content;
      if (rec.type == fcgi::kStderr) r.err += content;
      bool end = rec.type == fcgi::kEndRequest && rec.contentLength == 8;
      if (end) r.ends.emplace_back(rec.requestId, rec.content[4]);
      end = end && rec.requestId == awaitId;
      if (end) {
        r.ended = true;
        r.appStatus = (static_cast<uint32_t>(rec.content[0]) << 24) | (rec.content[1] << 16) | (rec.content[2] << 8) |
                      rec.content[3];
        r.protocolStatus = rec.content[4];
      }
      assembler.next();
      if (end) return r;
    }
  }
}

// One request on a new connection; the connection is closed afterwards.
inline Response exchange(const std::string& bindPath, const std::string& bytes) {
  int fd = connectTo(bindPath);
  if (fd < 0) return Response{};
  Response r;
  if (writeAll(fd, bytes)) r = readResponse(fd);
  OS_Close(fd);
  return r;
}

inline std::string bodyOf(const Response& r) {
  size_t at = r.out.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : r.out.substr(at + 4);
}

}  // namespace peer
