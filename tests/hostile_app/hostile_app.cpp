// hostile_app.exe: a FastCGI application on raw Win32 pipes (no FastCGI library of this project),
// started by the module as a pool process, that breaks the protocol on command.
//
//   environment:  HOSTILE_DIR=<folder>   where it counts runs and reads its arming files
//                 HOSTILE_MODE=close-always   ignore FCGI_KEEP_CONN: close after every answer
//
// It accepts on the pipe it inherits as standard input (as every pool process does), reads each
// request whole (begin-request, parameters, input), appends "<token> <pid>\n" to
// <HOSTILE_DIR>\runs.txt (a run of the request), and answers by the items of QUERY_STRING:
//   token=T        the request's own token; the honest answer is "token=T pid=P\n"
//   pause=MS       the honest answer, after MS milliseconds
//   mode=after-end       the honest answer, then a record "LEAK" in the same write
//   mode=late-after-end  the honest answer; 300 ms later a record of that request "LEAK", then
//                        the file <HOSTILE_DIR>\late-T.done
//   mode=wrong-id-first  a whole answer "FOREIGN" under another request id, then the honest one
//   mode=version2        the honest answer in records of version 2
//   mode=interleaved     the head, a record "FOREIGN" of another request id, the rest
//   mode=close-after     the honest answer, then the connection closed whatever FCGI_KEEP_CONN says
//   mode=crash-after-read  the process ends (exit code 3) once it has read the request
// And one arming file: while <HOSTILE_DIR>\crash-before-read.arm exists, the next process to see a
// request coming deletes it and ends (exit code 4) before it reads more than its first header.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr uint8_t kBeginRequest = 1, kParams = 4, kStdin = 5, kStdout = 6, kEndRequest = 3;
constexpr uint8_t kKeepConn = 1;

HANDLE listening = INVALID_HANDLE_VALUE;
HANDLE shutdownEvent = nullptr;
HANDLE ioEvent = nullptr;

std::string hostileFile(const std::string& name) {
  char folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("HOSTILE_DIR", folder, sizeof folder);
  if (n == 0 || n >= sizeof folder) return {};
  return std::string(folder) + "\\" + name;
}

bool closeAlways() {
  char mode[64];
  DWORD n = GetEnvironmentVariableA("HOSTILE_MODE", mode, sizeof mode);
  return n > 0 && n < sizeof mode && std::strcmp(mode, "close-always") == 0;
}

void appendLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

// One overlapped transfer on the pipe, waited for whole; false when the connection has ended.
bool transfer(bool reading, void* bytes, DWORD count, DWORD* moved) {
  OVERLAPPED io{};
  io.hEvent = ioEvent;
  BOOL done = reading ? ReadFile(listening, bytes, count, moved, &io) : WriteFile(listening, bytes, count, moved, &io);
  if (!done && GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(listening, &io, moved, TRUE) != 0;
}

bool readExactly(void* bytes, DWORD count) {
  auto* at = static_cast<char*>(bytes);
  while (count > 0) {
    DWORD n = 0;
    if (!transfer(true, at, count, &n) || n == 0) return false;
    at += n;
    count -= n;
  }
  return true;
}

bool writeAll(const std::string& bytes) {
  const char* at = bytes.data();
  DWORD left = static_cast<DWORD>(bytes.size());
  while (left > 0) {
    DWORD n = 0;
    if (!transfer(false, const_cast<char*>(at), left, &n) || n == 0) return false;
    at += n;
    left -= n;
  }
  return true;
}

struct Record {
  uint8_t version = 0, type = 0;
  uint16_t id = 0;
  std::string content;
};

bool readRecordHeader(uint8_t (&header)[8]) { return readExactly(header, sizeof header); }

bool readRecordRest(const uint8_t (&header)[8], Record& record) {
  record.version = header[0];
  record.type = header[1];
  record.id = static_cast<uint16_t>((header[2] << 8) | header[3]);
  const DWORD length = (static_cast<DWORD>(header[4]) << 8) | header[5];
  std::string body(length + header[6], '\0');
  if (!body.empty() && !readExactly(&body[0], static_cast<DWORD>(body.size()))) return false;
  record.content = body.substr(0, length);
  return true;
}

std::string recordBytes(uint8_t type, uint16_t id, const std::string& content, uint8_t version = 1) {
  const char header[8] = {static_cast<char>(version), static_cast<char>(type), static_cast<char>(id >> 8),
                          static_cast<char>(id), static_cast<char>(content.size() >> 8),
                          static_cast<char>(content.size()), 0, 0};
  return std::string(header, sizeof header) + content;
}

std::string endRequest(uint16_t id, uint8_t version = 1) { return recordBytes(kEndRequest, id, std::string(8, '\0'), version); }

uint32_t pairLength(const std::string& bytes, size_t& at) {
  if (at >= bytes.size()) return 0;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if ((byte(at) & 0x80) == 0) return byte(at++);
  if (at + 4 > bytes.size()) return 0;
  uint32_t n = ((byte(at) & 0x7Fu) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
  at += 4;
  return n;
}

void decodePairs(const std::string& bytes, std::map<std::string, std::string>& into) {
  for (size_t at = 0; at < bytes.size();) {
    const uint32_t nameLength = pairLength(bytes, at), valueLength = pairLength(bytes, at);
    if (at + nameLength + valueLength > bytes.size()) return;
    into[bytes.substr(at, nameLength)] = bytes.substr(at + nameLength, valueLength);
    at += nameLength + valueLength;
  }
}

std::string queryItem(const std::string& query, const std::string& name) {
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

struct Request {
  uint16_t id = 0;
  bool keep = false;
  std::map<std::string, std::string> params;
};

// The crash the test armed, taken by the one process whose delete succeeds.
void crashIfArmedBeforeReading() {
  const std::string arm = hostileFile("crash-before-read.arm");
  if (!arm.empty() && DeleteFileA(arm.c_str())) ExitProcess(4);
}

// Reads one request whole; false when the connection ended first. Records of another kind before
// its begin-request (an abort of the last one) are skipped.
bool readRequest(Request& request) {
  Record record;
  do {
    uint8_t header[8];
    if (!readRecordHeader(header)) return false;
    crashIfArmedBeforeReading();
    if (!readRecordRest(header, record)) return false;
  } while (record.type != kBeginRequest || record.content.size() < 8);
  request.id = record.id;
  request.keep = (static_cast<uint8_t>(record.content[2]) & kKeepConn) != 0;
  std::string params;
  bool paramsDone = false, inputDone = false;
  while (!paramsDone || !inputDone) {
    uint8_t header[8];
    if (!readRecordHeader(header) || !readRecordRest(header, record)) return false;
    if (record.type == kParams) {
      if (record.content.empty()) paramsDone = true;
      params += record.content;
    } else if (record.type == kStdin && record.content.empty()) {
      inputDone = true;
    }
  }
  decodePairs(params, request.params);
  return true;
}

std::string honestBody(const std::string& token) {
  return "token=" + token + " pid=" + std::to_string(GetCurrentProcessId()) + "\n";
}

constexpr char kHead[] = "Content-type: text/plain\r\n\r\n";

std::string honestAnswer(uint16_t id, const std::string& token, uint8_t version = 1) {
  return recordBytes(kStdout, id, kHead + honestBody(token), version) + recordBytes(kStdout, id, "", version) +
         endRequest(id, version);
}

// Answers the request as its mode says; false when the connection is to be closed after it.
bool answer(const Request& request) {
  const auto found = request.params.find("QUERY_STRING");
  const std::string query = found == request.params.end() ? std::string() : found->second;
  const std::string token = queryItem(query, "token"), mode = queryItem(query, "mode");
  appendLine(hostileFile("runs.txt"), token + " " + std::to_string(GetCurrentProcessId()) + "\n");
  const uint16_t id = request.id, other = static_cast<uint16_t>(id == 0xFFFF ? 1 : id + 1);
  if (mode == "crash-after-read") ExitProcess(3);
  const std::string pause = queryItem(query, "pause");
  if (!pause.empty()) Sleep(static_cast<DWORD>(std::strtoul(pause.c_str(), nullptr, 10)));
  if (mode == "after-end") {
    writeAll(honestAnswer(id, token) + recordBytes(kStdout, id, "LEAK " + token));
  } else if (mode == "late-after-end") {
    writeAll(honestAnswer(id, token));
    Sleep(300);
    writeAll(recordBytes(kStdout, id, "LEAK " + token) + endRequest(id));
    appendLine(hostileFile("late-" + token + ".done"), "written\n");
  } else if (mode == "wrong-id-first") {
    writeAll(recordBytes(kStdout, other, std::string(kHead) + "FOREIGN\n") + endRequest(other) + honestAnswer(id, token));
  } else if (mode == "version2") {
    writeAll(honestAnswer(id, token, 2));
  } else if (mode == "interleaved") {
    writeAll(recordBytes(kStdout, id, kHead) + recordBytes(kStdout, other, "FOREIGN\n") +
             recordBytes(kStdout, id, honestBody(token)) + endRequest(id));
  } else {
    writeAll(honestAnswer(id, token));
  }
  return request.keep && mode != "close-after" && !closeAlways();
}

// Waits for the next connection; false once the module asks the process to end.
bool acceptConnection() {
  OVERLAPPED io{};
  io.hEvent = ioEvent;
  if (!ConnectNamedPipe(listening, &io)) {
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {ioEvent, shutdownEvent};
    const DWORD count = shutdownEvent ? 2 : 1;
    if (WaitForMultipleObjects(count, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIo(listening);
      return false;
    }
    DWORD ignored = 0;
    if (!GetOverlappedResult(listening, &io, &ignored, FALSE)) return false;
  }
  return true;
}

HANDLE inheritedShutdownEvent() {
  char number[32];
  DWORD n = GetEnvironmentVariableA("_FCGI_SHUTDOWN_EVENT_", number, sizeof number);
  if (n == 0 || n >= sizeof number) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoul(number, nullptr, 10)));
}

}  // namespace

int main() {
  listening = GetStdHandle(STD_INPUT_HANDLE);
  shutdownEvent = inheritedShutdownEvent();
  ioEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (listening == INVALID_HANDLE_VALUE || !ioEvent) return 1;
  while (acceptConnection()) {
    Request request;
    while (readRequest(request) && answer(request)) request = Request{};
    FlushFileBuffers(listening);
    DisconnectNamedPipe(listening);
  }
  return 0;
}
