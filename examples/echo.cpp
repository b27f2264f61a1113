// echo.exe: answers every request with what it received.
//
//   under a pool:  started with its endpoint as standard input; nothing to configure
//   standalone:    echo.exe --port 9000   (listens on every local address, port 9000)
//
// The answer, chosen by the items of QUERY_STRING (separated by '&'):
//   (default)  "Content-type: text/html": a page listing the role, every CGI variable and the
//              request body, HTML-escaped; a filter's data stream follows the body.
//   raw        "Content-type: application/octet-stream" and nothing but the request body (then a
//              filter's data), byte for byte, so that callers can compare large bodies exactly.
//   exit=N     the request ends with application status N in its end-request record.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fcgx/fcgiapp.h"

namespace {

bool hasQueryItem(const char* query, const char* item, const char** value = nullptr) {
  if (!query) return false;
  size_t length = std::strlen(item);
  for (const char* p = query; *p;) {
    const char* end = std::strchr(p, '&');
    if (!end) end = p + std::strlen(p);
    bool nameMatches = static_cast<size_t>(end - p) >= length && std::strncmp(p, item, length) == 0;
    if (nameMatches && value && p[length] == '=') {
      *value = p + length + 1;
      return true;
    }
    if (nameMatches && !value && p + length == end) return true;
    p = *end ? end + 1 : end;
  }
  return false;
}

std::string readAll(FCGX_Stream* in) {
  std::string bytes;
  char chunk[8192];
  int n;
  while ((n = FCGX_GetStr(chunk, sizeof chunk, in)) > 0) bytes.append(chunk, static_cast<size_t>(n));
  return bytes;
}

void putEscaped(const std::string& text, FCGX_Stream* out) {
  for (char c : text) {
    switch (c) {
      case '<': FCGX_PutS("&lt;", out); break;
      case '>': FCGX_PutS("&gt;", out); break;
      case '&': FCGX_PutS("&amp;", out); break;
      default: FCGX_PutChar(static_cast<unsigned char>(c), out);
    }
  }
}

const char* roleName(int role) {
  switch (role) {
    case FCGI_RESPONDER: return "Responder";
    case FCGI_AUTHORIZER: return "Authorizer";
    case FCGI_FILTER: return "Filter";
    default: return "unknown";
  }
}

void answer(FCGX_Request& request) {
  const char* query = FCGX_GetParam("QUERY_STRING", request.envp);
  std::string body = readAll(request.in);
  std::string data;
  if (request.role == FCGI_FILTER && FCGX_StartFilterData(request.in) == 0) data = readAll(request.in);
  const char* exitStatus = nullptr;
  if (hasQueryItem(query, "exit", &exitStatus)) FCGX_SetExitStatus(std::atoi(exitStatus), request.out);

  if (hasQueryItem(query, "raw")) {
    FCGX_PutS("Content-type: application/octet-stream\r\n\r\n", request.out);
    FCGX_PutStr(body.data(), static_cast<int>(body.size()), request.out);
    FCGX_PutStr(data.data(), static_cast<int>(data.size()), request.out);
    return;
  }
  FCGX_PutS("Content-type: text/html\r\n\r\n<html><head><title>FastCGI echo</title></head><body>\n", request.out);
  FCGX_FPrintF(request.out, "<h1>FastCGI echo</h1>\n<p>Role: %s</p>\n<h2>CGI variables</h2>\n<pre>\n",
               roleName(request.role));
  for (char** p = request.envp; p && *p; ++p) {
    putEscaped(*p, request.out);
    FCGX_PutChar('\n', request.out);
  }
  FCGX_FPrintF(request.out, "</pre>\n<h2>Request body (%d bytes)</h2>\n<pre>", static_cast<int>(body.size()));
  putEscaped(body, request.out);
  FCGX_PutS("</pre>\n", request.out);
  if (request.role == FCGI_FILTER) {
    FCGX_FPrintF(request.out, "<h2>Filter data (%d bytes)</h2>\n<pre>", static_cast<int>(data.size()));
    putEscaped(data, request.out);
    FCGX_PutS("</pre>\n", request.out);
  }
  FCGX_PutS("</body></html>\n", request.out);
}

}  // namespace

int main(int argc, char** argv) {
  if (FCGX_Init() != 0) return 1;
  int listenSocket = 0;
  if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
    std::string path = std::string(":") + argv[2];
    listenSocket = FCGX_OpenSocket(path.c_str(), 64);
    if (listenSocket < 0) return 1;
  }
  FCGX_Request request;
  FCGX_InitRequest(&request, listenSocket, 0);
  while (FCGX_Accept_r(&request) >= 0) answer(request);
  FCGX_Free(&request, 1);
  return 0;
}
