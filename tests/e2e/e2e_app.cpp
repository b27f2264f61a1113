// e2e_app.exe: the FastCGI application of the end-to-end tests. It links fastcgi.dll as any
// application does and is started by the module's pools.
//
//   e2e_app.exe [script-path | stubborn]          E2E_PID_FOLDER=<folder> in its environment
//
// At start it writes "<folder>\<pid>.pid" holding its first argument, so tests can count the
// processes a pool started and find them. With the argument "stubborn" it drops the shutdown
// event from its environment before the library reads it, so only termination ends it.
//
// Every request is answered by the items of QUERY_STRING (separated by '&'):
//   h=TEXT     TEXT, percent-decoded, is the header block: its lines, without the line end of the
//              last one and the blank line after it; without it the block is "Content-type: text/plain"
//   stderr=TEXT  TEXT, percent-decoded, goes to the error stream before anything else is written
//   repeat=N   the stderr TEXT is written N times
//   busy       writes "<folder>\<pid>.busy" as the request begins (with sleep: a request in flight)
//   sleep=MS   waits MS milliseconds before answering
//   hang       writes "<folder>\<pid>.busy" and never answers (the test kills the process)
//   hold       answers, flushes the output, writes "<folder>\<pid>.busy" and never ends the
//              answer (the test kills the process)
// The body is "pid=<pid>\nargv1=<first argument>\n", with "identity" in the query also
// "impersonating=<0|1>\n", with "env=NAME" also "env=<its value>\n", then the request body, byte for byte.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fcgx/fcgiapp.h"

namespace {

std::string pidFolder() {
  char folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("E2E_PID_FOLDER", folder, sizeof folder);
  return n > 0 && n < sizeof folder ? std::string(folder, n) : std::string();
}

// Written under a temporary name and renamed, so a reader never sees a half-written file.
void writeMarker(const char* suffix, const std::string& content) {
  std::string folder = pidFolder();
  if (folder.empty()) return;
  std::string path = folder + "\\" + std::to_string(GetCurrentProcessId()) + suffix;
  std::string temporary = path + ".tmp";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileA(temporary.c_str(), path.c_str());
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = text[i] == '%' && i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
    int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Whether the query holds the item `name` or `name=...`; `value` receives what follows the '='.
bool queryItem(const char* query, const std::string& name, std::string* value) {
  if (!query) return false;
  for (const char* p = query; *p;) {
    const char* end = std::strchr(p, '&');
    if (!end) end = p + std::strlen(p);
    std::string item(p, end);
    if (item == name) {
      if (value) value->clear();
      return true;
    }
    if (item.compare(0, name.size() + 1, name + "=") == 0) {
      if (value) *value = item.substr(name.size() + 1);
      return true;
    }
    p = *end ? end + 1 : end;
  }
  return false;
}

// The body, read to the end of the input stream.
std::string readBody(FCGX_Request& request) {
  std::string bytes;
  char chunk[65536];
  for (int n; (n = FCGX_GetStr(chunk, static_cast<int>(sizeof chunk), request.in)) > 0;)
    bytes.append(chunk, static_cast<size_t>(n));
  return bytes;
}

// Whether the serving thread runs under an identity of its own: the library impersonates the pipe's
// client for the request when the module asked for it.
bool isImpersonating() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
  CloseHandle(token);
  return true;
}

std::string environmentValue(const std::string& name) {
  char value[1024];
  DWORD n = GetEnvironmentVariableA(name.c_str(), value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : "(unset)";
}

void answer(FCGX_Request& request, const std::string& argv1) {
  const char* query = FCGX_GetParam("QUERY_STRING", request.envp);
  std::string body = readBody(request);
  std::string value;
  if (queryItem(query, "hang", nullptr)) {
    writeMarker(".busy", "");
    Sleep(INFINITE);
  }
  if (queryItem(query, "busy", nullptr)) writeMarker(".busy", "");
  if (queryItem(query, "sleep", &value)) Sleep(static_cast<DWORD>(std::atoi(value.c_str())));
  if (queryItem(query, "stderr", &value)) {
    std::string text = percentDecoded(value);
    std::string repeat;
    int times = queryItem(query, "repeat", &repeat) ? std::atoi(repeat.c_str()) : 1;
    for (int i = 0; i < times; ++i) FCGX_PutStr(text.data(), static_cast<int>(text.size()), request.err);
    FCGX_FFlush(request.err);
  }
  std::string head = queryItem(query, "h", &value) ? percentDecoded(value) : "Content-type: text/plain";
  head += "\r\n\r\n";
  FCGX_PutStr(head.data(), static_cast<int>(head.size()), request.out);
  FCGX_FPrintF(request.out, "pid=%lu\nargv1=%s\n", GetCurrentProcessId(), argv1.c_str());
  if (queryItem(query, "identity", nullptr))
    FCGX_FPrintF(request.out, "impersonating=%d\n", isImpersonating() ? 1 : 0);
  if (queryItem(query, "env", &value)) FCGX_FPrintF(request.out, "env=%s\n", environmentValue(value).c_str());
  FCGX_PutStr(body.data(), static_cast<int>(body.size()), request.out);
  if (queryItem(query, "hold", nullptr)) {
    FCGX_FFlush(request.out);
    writeMarker(".busy", "");
    Sleep(INFINITE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string argv1 = argc > 1 ? argv[1] : "";
  if (argv1 == "stubborn") SetEnvironmentVariableA("_FCGI_SHUTDOWN_EVENT_", nullptr);
  writeMarker(".pid", argv1);
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0) answer(request, argv1);
  FCGX_Free(&request, 1);
  return 0;
}
