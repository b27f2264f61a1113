// probe_app.exe: a FastCGI application for the tests that look inside the accepted connection.
// It answers every request with "impersonating=1" when the accepting thread acts as the pipe
// client (it holds a thread token) and "impersonating=0" otherwise, then its process id.
#include <windows.h>

#include "fcgx/fcgiapp.h"

namespace {

bool threadImpersonates() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
  CloseHandle(token);
  return true;
}

}  // namespace

int main() {
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) >= 0) {
    FCGX_FPrintF(request.out, "Content-type: text/plain\r\n\r\nimpersonating=%d\npid=%lu\n",
                 threadImpersonates() ? 1 : 0, GetCurrentProcessId());
  }
  return 0;
}
