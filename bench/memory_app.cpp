// memory_app.exe: the application of app_memory_bench, written against the FCGX_ API. It answers
// every request with its body, and uses its request objects in the way MEMORY_APP names:
//
//   reuse    one FCGX_Request for the whole run (FCGX_InitRequest once)
//   stack    a request on the stack, FCGX_InitRequest'ed again for every request
//   heap     a new FCGX_Request on the heap for every request, deleted after FCGX_Finish_r
//   free     as heap, with FCGX_Free(request, 1) after FCGX_Finish_r
//   global   FCGX_Accept and FCGX_Finish
//   detach   each request detached and answered by a thread of its own while the loop accepts
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fcgx/fcgiapp.h"

namespace {

void echo(FCGX_Stream* in, FCGX_Stream* out) {
  FCGX_PutS("Content-type: text/plain\r\n\r\n", out);
  char chunk[4096];
  for (int n; (n = FCGX_GetStr(chunk, sizeof chunk, in)) > 0;) FCGX_PutStr(chunk, n, out);
}

bool is(const char* mode, const char* name) { return std::strcmp(mode, name) == 0; }

void serveOnHeap(bool freeEach) {
  for (;;) {
    auto* request = new FCGX_Request;
    FCGX_InitRequest(request, 0, 0);
    if (FCGX_Accept_r(request) < 0) {
      delete request;
      return;
    }
    echo(request->in, request->out);
    FCGX_Finish_r(request);
    if (freeEach) FCGX_Free(request, 1);
    delete request;
  }
}

}  // namespace

int main() {
  if (FCGX_Init() != 0) return 1;
  const char* mode = std::getenv("MEMORY_APP");
  if (!mode) mode = "reuse";
  FCGX_Request request;
  if (is(mode, "stack")) {
    for (;;) {
      FCGX_InitRequest(&request, 0, 0);
      if (FCGX_Accept_r(&request) < 0) return 0;
      echo(request.in, request.out);
      FCGX_Finish_r(&request);
    }
  }
  if (is(mode, "heap") || is(mode, "free")) {
    serveOnHeap(is(mode, "free"));
    return 0;
  }
  if (is(mode, "global")) {
    FCGX_Stream *in, *out, *err;
    FCGX_ParamArray envp;
    while (FCGX_Accept(&in, &out, &err, &envp) >= 0) echo(in, out);
    return 0;
  }
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    if (!is(mode, "detach")) {
      echo(request.in, request.out);
      continue;
    }
    if (FCGX_Detach(&request) != 0) return 1;
    auto* job = new FCGX_Request(request);
    std::thread([job] {
      FCGX_Attach(job);
      echo(job->in, job->out);
      FCGX_Finish_r(job);
      delete job;
    }).detach();
  }
  return 0;
}
