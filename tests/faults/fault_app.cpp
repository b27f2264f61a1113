// fault_app.exe: a FastCGI application that misbehaves on request, for the fault tests.
//
//   under a pool:  fault_app.exe [exit-at-start]        FAULT_DIR=<folder> in its environment
//
// Every start leaves a file "<FAULT_DIR>\<process id>-<counter>.start", so a test can count how many
// processes the module started; it holds what the process inherited ("inheritable=3 pipes=1
// foreignPipes=0", tests/os_win32/inherited_handles.h). With the argument exit-at-start it ends
// right after that, with exit code 2. Otherwise it accepts on the endpoint it inherits and answers
// by the items of QUERY_STRING:
//   (default)   "Content-type: text/plain", then "query=<QUERY_STRING> body=<length>\n"
//   pause=MS    the same, after a pause of MS milliseconds
//   mark        (with any other item) first "<FAULT_DIR>\mark-<process id>.pid": the request has
//               reached its process
//   big=N       the same head, then N bytes of a repeated pattern
//   garbage     bytes that are no record at all
//   overlong    a record that carries more bytes than its header announces
//   overlong-after-head   the same, after a complete record with the response head
//   stall=MS    a record header announcing 100 bytes, 10 of them, then nothing for MS
//               milliseconds, then the process ends (and with it the connection)
//   stall-until-released   the same record start, then "<FAULT_DIR>\stall-<process id>.pid", then
//               nothing until the test sets the event named "fcgi-fault-release-<process id>" (at
//               most 120 s), then the process ends
//   hang        "<FAULT_DIR>\hang-<process id>.pid", half a head, then nothing until it is killed
//   hang-after-head   the head and "partial", then nothing until it is killed
//   hang-until-told   as hang, but it ends (exit code 0) once its shutdown event is set, after
//               leaving "<FAULT_DIR>\told-<process id>.mark"
//   trickle=MS  the head, then one byte every MS milliseconds, for ever
//   endless     the head, then a pattern for as long as the connection takes it
//   bye         the usual answer, then the process ends (as one that serves N requests does)
//   head=NAME   an answer whose header block is NAME (written through the library's streams, in
//               its records, unless said otherwise):
//                 csp3k      a Content-Security-Policy line of 3 KB, then the body "csp"
//                 60k / 70k  a block of 60 KB / 70 KB in lines of 2 KB "X-Fill-N: ...", then
//                            the body "big head"
//                 unterminated   header lines, and no blank line after them
//                 none       text without any line end
//                 nocolon    a line without a colon among header lines
//                 empty      no output at all
//                 end-only   nothing but the end-request record (written straight to the connection)
//                 status-abc / status-99   "Status: abc" / "Status: 99" and a blank line
//   silent      "<FAULT_DIR>\silent-<process id>-<tick>.held", then no answer at all until the web
//               server's side ends the request (an abort record, or the connection's end); then
//               "...ended" beside it, and the next request
//   slowread=MS "<FAULT_DIR>\slowread-<process id>.start", then the body read 64 KiB at a time, a pause
//               of MS milliseconds after each piece, until it ends or is cut; then
//               "slowread-<process id>-<tick>.got" holding "<bytes read> of <CONTENT_LENGTH>", and
//               the usual answer
//   early=N     the head and N bytes of the pattern, flushed before any of the body is read; then
//               the body read to its end, and the request ended
//   early=N&unread   the same answer, ended at once without reading any of the body; the process
//               then ends 3 s later, its connection never read again
//   deaf        "<FAULT_DIR>\hang-<process id>.pid", then nothing read and nothing sent until it is
//               killed; early=N&deaf: the early answer first
// The misbehaving answers are written straight to the connection, past the library's streams.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fcgx/fcgiapp.h"
#include "os_win32/os_fcgi.h"
#include "tests/os_win32/inherited_handles.h"

namespace {

const char* queryValue(const char* query, const char* item) {
  if (!query) return nullptr;
  size_t length = std::strlen(item);
  for (const char* p = query; *p;) {
    const char* end = std::strchr(p, '&');
    if (!end) end = p + std::strlen(p);
    if (std::strncmp(p, item, length) == 0 && (p + length == end || p[length] == '='))
      return p[length] == '=' ? p + length + 1 : p + length;
    p = *end ? end + 1 : end;
  }
  return nullptr;
}

std::string faultFile(const std::string& name) {
  char folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("FAULT_DIR", folder, sizeof folder);
  if (n == 0 || n >= sizeof folder) return {};
  return std::string(folder) + "\\" + name;
}

void writeNewFile(const std::string& path, const std::string& content) {
  if (path.empty()) return;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
}

void touch(const std::string& path) { writeNewFile(path, std::string()); }

// A process id can come back after its process has ended: the tick count keeps the names apart.
// The handles are counted first, before this process has made any of its own.
void recordStart() {
  const std::string inherited = handle_census::inheritedHandleReport();
  char name[64];
  std::snprintf(name, sizeof name, "%lu-%llu.start", GetCurrentProcessId(),
                static_cast<unsigned long long>(GetTickCount64()));
  writeNewFile(faultFile(name), inherited);
}

void writeRaw(const FCGX_Request& request, const std::string& bytes) {
  OS_Write(request.ipcFd, const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()));
}

std::string recordHeader(int type, int requestId, int contentLength, int padding = 0) {
  const char bytes[8] = {1,
                         static_cast<char>(type),
                         static_cast<char>(requestId >> 8),
                         static_cast<char>(requestId),
                         static_cast<char>(contentLength >> 8),
                         static_cast<char>(contentLength),
                         static_cast<char>(padding),
                         0};
  return std::string(bytes, sizeof bytes);
}

std::string stdoutRecord(int requestId, const std::string& content) {
  return recordHeader(FCGI_STDOUT, requestId, static_cast<int>(content.size())) + content;
}

std::string endRequestRecord(int requestId) { return recordHeader(FCGI_END_REQUEST, requestId, 8) + std::string(8, '\0'); }

size_t announcedLength(const FCGX_Request& request) {
  const char* announced = FCGX_GetParam("CONTENT_LENGTH", request.envp);
  return announced ? std::strtoul(announced, nullptr, 10) : 0;
}

// The CONTENT_LENGTH bytes announced: for a request without a body the module sends no input
// records, so waiting for the end of the input would never end.
size_t readBody(FCGX_Request& request) {
  const size_t length = announcedLength(request);
  char chunk[8192];
  size_t total = 0;
  int n;
  while (total < length &&
         (n = FCGX_GetStr(chunk, static_cast<int>(length - total < sizeof chunk ? length - total : sizeof chunk),
                          request.in)) > 0)
    total += static_cast<size_t>(n);
  return total;
}

const char kHead[] = "Content-type: text/plain\r\n\r\n";

void answerBig(FCGX_Request& request, unsigned long size) {
  FCGX_PutS(kHead, request.out);
  char pattern[8192];
  for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<char>('a' + i % 26);
  for (unsigned long sent = 0; sent < size;) {
    unsigned long n = size - sent < sizeof pattern ? size - sent : sizeof pattern;
    if (FCGX_PutStr(pattern, static_cast<int>(n), request.out) < 0) return;
    sent += n;
  }
}

// Returns true when the process is to end (the body was left unread).
void answerDeaf() {
  touch(faultFile("hang-" + std::to_string(GetCurrentProcessId()) + ".pid"));
  Sleep(INFINITE);
}

bool answerEarly(FCGX_Request& request, unsigned long size, bool unread) {
  answerBig(request, size);
  FCGX_FFlush(request.out);
  if (queryValue(FCGX_GetParam("QUERY_STRING", request.envp), "deaf")) answerDeaf();
  if (!unread) {
    readBody(request);
    return false;
  }
  FCGX_Finish_r(&request);
  Sleep(3000);
  return true;
}

void answerHang(const FCGX_Request& request) {
  touch(faultFile("hang-" + std::to_string(GetCurrentProcessId()) + ".pid"));
  writeRaw(request, stdoutRecord(request.requestId, "Content-type: text/pl"));
  Sleep(INFINITE);
}

// The event the module sets to ask this process to finish (_FCGI_SHUTDOWN_EVENT_).
HANDLE shutdownEvent() {
  char number[32];
  DWORD n = GetEnvironmentVariableA("_FCGI_SHUTDOWN_EVENT_", number, sizeof number);
  if (n == 0 || n >= sizeof number) return nullptr;
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::strtol(number, nullptr, 10)));
}

void answerHangUntilTold(const FCGX_Request& request) {
  touch(faultFile("hang-" + std::to_string(GetCurrentProcessId()) + ".pid"));
  writeRaw(request, stdoutRecord(request.requestId, "Content-type: text/pl"));
  HANDLE told = shutdownEvent();
  if (!told || WaitForSingleObject(told, INFINITE) != WAIT_OBJECT_0) Sleep(INFINITE);
  touch(faultFile("told-" + std::to_string(GetCurrentProcessId()) + ".mark"));
  ExitProcess(0);
}

void answerHangAfterHead(FCGX_Request& request) {
  FCGX_PutS(kHead, request.out);
  FCGX_PutS("partial", request.out);
  FCGX_FFlush(request.out);
  Sleep(INFINITE);
}

void answerTrickle(FCGX_Request& request, DWORD pauseMs) {
  FCGX_PutS(kHead, request.out);
  while (FCGX_FFlush(request.out) >= 0 && FCGX_PutS(".", request.out) >= 0) Sleep(pauseMs);
}

void answerEndless(FCGX_Request& request) {
  FCGX_PutS(kHead, request.out);
  char pattern[8192];
  for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = static_cast<char>('a' + i % 26);
  while (FCGX_PutStr(pattern, static_cast<int>(sizeof pattern), request.out) >= 0) {
  }
}

std::string uniqueMark(const char* kind, const char* suffix) {
  char name[96];
  std::snprintf(name, sizeof name, "%s-%lu-%llu.%s", kind, GetCurrentProcessId(),
                static_cast<unsigned long long>(GetTickCount64()), suffix);
  return name;
}

// Whatever comes on the connection after the request (nothing, until the web server aborts it or
// closes the connection) ends the silence.
void answerSilent(const FCGX_Request& request) {
  const std::string mark = uniqueMark("silent", "held");
  touch(faultFile(mark));
  char after[8];
  (void)OS_Read(request.ipcFd, after, sizeof after);
  touch(faultFile(mark.substr(0, mark.size() - 4) + "ended"));
}

void answerSlowRead(FCGX_Request& request, DWORD pauseMs) {
  touch(faultFile("slowread-" + std::to_string(GetCurrentProcessId()) + ".start"));
  const size_t length = announcedLength(request);
  static char piece[65536];
  size_t total = 0;
  int n;
  while (total < length && (n = FCGX_GetStr(piece, static_cast<int>(sizeof piece), request.in)) > 0) {
    total += static_cast<size_t>(n);
    Sleep(pauseMs);
  }
  writeNewFile(faultFile(uniqueMark("slowread", "got")), std::to_string(total) + " of " + std::to_string(length));
  FCGX_PutS(kHead, request.out);
  FCGX_FPrintF(request.out, "body=%lu\n", static_cast<unsigned long>(total));
}

void answerStall(const FCGX_Request& request, DWORD pauseMs) {
  writeRaw(request, recordHeader(FCGI_STDOUT, request.requestId, 100) + "Content-ty");
  Sleep(pauseMs);
  ExitProcess(3);
}

// A line "X-Fill-<n>: " with a value of a pattern, `length` bytes with its line end.
std::string fillLine(int n, size_t length) {
  std::string line = "X-Fill-" + std::to_string(n) + ": ";
  while (line.size() < length - 2) line += static_cast<char>('a' + line.size() % 26);
  return line + "\r\n";
}

// A header block of exactly `bytes` bytes, its blank line included, in lines of 2 KB at most.
std::string filledHead(size_t bytes) {
  std::string head = "Content-type: text/plain\r\n";
  int n = 0;
  for (; head.size() + 2048 + 2 <= bytes; ++n) head += fillLine(n, 2048);
  if (bytes - head.size() - 2 >= 32) head += fillLine(n, bytes - head.size() - 2);
  return head + "\r\n";
}

// The output of head=NAME; false for a name of no such answer.
bool headAnswer(const std::string& name, std::string& output) {
  if (name == "csp3k") {
    output = "Content-type: text/plain\r\nContent-Security-Policy: default-src 'self'" + std::string(3000, 'x') +
             "\r\n\r\ncsp";
  } else if (name == "60k") {
    output = filledHead(60 * 1024) + "big head";
  } else if (name == "70k") {
    output = filledHead(70 * 1024) + "big head";
  } else if (name == "unterminated") {
    output = "Content-type: text/plain\r\nX-A: 1\r\n";
  } else if (name == "none") {
    output = "just some text and no header block";
  } else if (name == "nocolon") {
    output = "Content-type: text/plain\r\nthis line has no colon\r\n\r\nbody";
  } else if (name == "empty") {
    output.clear();
  } else if (name == "status-abc") {
    output = "Status: abc\r\nContent-type: text/plain\r\n\r\nbody";
  } else if (name == "status-99") {
    output = "Status: 99\r\nContent-type: text/plain\r\n\r\nbody";
  } else {
    return false;
  }
  return true;
}

void answerHead(FCGX_Request& request, const std::string& name) {
  if (name == "end-only") return writeRaw(request, endRequestRecord(request.requestId));
  std::string output;
  if (!headAnswer(name, output)) output = std::string(kHead) + "no such head: " + name;
  FCGX_PutStr(output.data(), static_cast<int>(output.size()), request.out);
}

// The name of the event that ends the stall of process `pid` (see stall-until-released).
std::string releaseEventName(DWORD pid) { return "fcgi-fault-release-" + std::to_string(pid); }

void answerStallUntilReleased(const FCGX_Request& request) {
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, releaseEventName(GetCurrentProcessId()).c_str());
  writeRaw(request, recordHeader(FCGI_STDOUT, request.requestId, 100) + "Content-ty");
  touch(faultFile("stall-" + std::to_string(GetCurrentProcessId()) + ".pid"));
  WaitForSingleObject(release, 120000);
  ExitProcess(3);
}

// Misbehaving answers go past the library, which then finishes the request on a connection the
// module has already dropped; that is part of the fault.
bool misbehave(FCGX_Request& request, const char* query) {
  const int id = request.requestId;
  if (const char* head = queryValue(query, "head")) {
    const char* end = std::strchr(head, '&');
    answerHead(request, end ? std::string(head, end) : std::string(head));
  } else if (queryValue(query, "garbage")) {
    writeRaw(request, "this is no FastCGI record, only text and then some more text\r\n\r\n");
  } else if (queryValue(query, "overlong-after-head")) {
    writeRaw(request, stdoutRecord(id, kHead) + recordHeader(FCGI_STDOUT, id, 4) +
                          "body and more bytes than announced" + endRequestRecord(id));
  } else if (queryValue(query, "overlong")) {
    // The announced 16 bytes end inside the head; the rest is read as the next record header.
    writeRaw(request, recordHeader(FCGI_STDOUT, id, 16) + kHead + "body" + endRequestRecord(id));
  } else if (queryValue(query, "stall-until-released")) {
    answerStallUntilReleased(request);
  } else if (const char* pause = queryValue(query, "stall")) {
    answerStall(request, static_cast<DWORD>(std::strtoul(pause, nullptr, 10)));
  } else if (queryValue(query, "hang-after-head")) {
    answerHangAfterHead(request);
  } else if (queryValue(query, "hang-until-told")) {
    answerHangUntilTold(request);
  } else if (queryValue(query, "hang")) {
    answerHang(request);
  } else if (const char* pause = queryValue(query, "trickle")) {
    answerTrickle(request, static_cast<DWORD>(std::strtoul(pause, nullptr, 10)));
  } else if (queryValue(query, "endless")) {
    answerEndless(request);
  } else {
    return false;
  }
  return true;
}

void answer(FCGX_Request& request) {
  const char* query = FCGX_GetParam("QUERY_STRING", request.envp);
  if (const char* pause = queryValue(query, "slowread"))
    return answerSlowRead(request, static_cast<DWORD>(std::strtoul(pause, nullptr, 10)));
  size_t bodyLength = readBody(request);
  if (queryValue(query, "silent")) return answerSilent(request);
  if (queryValue(query, "mark")) touch(faultFile("mark-" + std::to_string(GetCurrentProcessId()) + ".pid"));
  if (misbehave(request, query)) return;
  if (const char* size = queryValue(query, "big")) return answerBig(request, std::strtoul(size, nullptr, 10));
  if (const char* pause = queryValue(query, "pause")) Sleep(static_cast<DWORD>(std::strtoul(pause, nullptr, 10)));
  FCGX_PutS(kHead, request.out);
  FCGX_FPrintF(request.out, "query=%s body=%lu\n", query ? query : "", static_cast<unsigned long>(bodyLength));
}

// Returns true when the process is to end.
bool answerAny(FCGX_Request& request) {
  const char* query = FCGX_GetParam("QUERY_STRING", request.envp);
  if (const char* size = queryValue(query, "early"))
    return answerEarly(request, std::strtoul(size, nullptr, 10), queryValue(query, "unread") != nullptr);
  if (queryValue(query, "deaf")) answerDeaf();
  answer(request);
  return false;
}

bool saysBye(const FCGX_Request& request) { return queryValue(FCGX_GetParam("QUERY_STRING", request.envp), "bye"); }

}  // namespace

int main(int argc, char** argv) {
  recordStart();
  if (argc > 1 && std::strcmp(argv[1], "exit-at-start") == 0) return 2;
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    if (answerAny(request)) return 0;
    if (!saysBye(request)) continue;
    FCGX_Finish_r(&request);
    return 0;
  }
  FCGX_Free(&request, 1);
  return 0;
}
