// library_app.exe: a FastCGI application that reports what the library shows it, for the tests of
// the library's behaviour. It links the DLL as any application does.
//
// Each request's QUERY_STRING names what to report (text/plain, one line):
//   read        reads the input to its end: "read=N error=E eof=F" (FCGX_GetError, FCGX_HasSeenEOF)
//   eof-first   FCGX_HasSeenEOF before any read, then as read: "eof-before-read=X read=N ..."
//   line1       FCGX_GetLine into a buffer of one byte: "line1=empty", "line1=null" or "line1=other"
//   role        "role=" and the value of FCGI_ROLE
//   early       answers at once, without reading any input
//   sleep=MS    waits MS milliseconds, then answers "slept" (before the answer's first byte)
//
// LIBRARY_APP in the environment chooses how the request objects are used:
//   (unset)     one FCGX_Request for the whole run
//   detach      the loop detaches each request and hands a copy to a thread of its own, which
//               attaches and answers it while the loop accepts the next one
//
// LIBRARY_APP_MAX_CONNS=N in the environment: the program says it serves N at once
// (FCGX_SetMaxConns) before its first accept.
//
//   library_app.exe --is-cgi-after-open BINDPATH   exits 10 when FCGX_IsCGI() is 0 after
//                                                  FCGX_OpenSocket(BINDPATH), 11 when it is 1
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fcgx/fcgiapp.h"

namespace {

bool queryIs(const char* query, const char* word) { return query && std::strcmp(query, word) == 0; }

std::string readReport(FCGX_Stream* in) {
  char chunk[65536];
  unsigned long long total = 0;
  for (int n; (n = FCGX_GetStr(chunk, sizeof chunk, in)) > 0;) total += static_cast<unsigned long long>(n);
  return "read=" + std::to_string(total) + " error=" + std::to_string(FCGX_GetError(in)) +
         " eof=" + std::to_string(FCGX_HasSeenEOF(in));
}

std::string lineOfOneByte(FCGX_Stream* in) {
  char buffer[1] = {'x'};
  char* line = FCGX_GetLine(buffer, 1, in);
  if (!line) return "line1=null";
  return line == buffer && buffer[0] == '\0' ? "line1=empty" : "line1=other";
}

void answer(FCGX_Request* r) {
  const char* query = FCGX_GetParam("QUERY_STRING", r->envp);
  std::string text;
  if (queryIs(query, "read")) {
    text = readReport(r->in);
  } else if (queryIs(query, "eof-first")) {
    const int seenBefore = FCGX_HasSeenEOF(r->in);
    text = "eof-before-read=" + std::to_string(seenBefore) + " " + readReport(r->in);
  } else if (queryIs(query, "line1")) {
    text = lineOfOneByte(r->in);
  } else if (queryIs(query, "role")) {
    const char* role = FCGX_GetParam("FCGI_ROLE", r->envp);
    text = std::string("role=") + (role ? role : "(none)");
  } else if (query && std::strncmp(query, "sleep=", 6) == 0) {
    Sleep(static_cast<DWORD>(std::atoi(query + 6)));
    text = "slept";
  } else {
    text = "early";
  }
  FCGX_FPrintF(r->out, "Content-type: text/plain\r\n\r\n%s\n", text.c_str());
}

int isCgiAfterOpen(const char* bindPath) {
  FCGX_Init();
  FCGX_OpenSocket(bindPath, 5);
  return FCGX_IsCGI() ? 11 : 10;
}

void serveWithOneRequest() {
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0) answer(&request);
}

void serveDetached() {
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    if (FCGX_Detach(&request) != 0) return;
    auto* job = new FCGX_Request(request);
    std::thread([job] {
      FCGX_Attach(job);
      answer(job);
      FCGX_Finish_r(job);
      delete job;
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--is-cgi-after-open") == 0) return isCgiAfterOpen(argv[2]);
  if (FCGX_Init() != 0) return 1;
  if (const char* maxConns = std::getenv("LIBRARY_APP_MAX_CONNS")) FCGX_SetMaxConns(std::atoi(maxConns));
  const char* mode = std::getenv("LIBRARY_APP");
  if (mode && std::strcmp(mode, "detach") == 0) {
    serveDetached();
  } else {
    serveWithOneRequest();
  }
  return 0;
}
