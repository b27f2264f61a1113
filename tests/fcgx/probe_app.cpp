// probe_app.exe: a FastCGI application for the tests that look inside the accepted connection.
// It answers every request with "impersonating=1" when the accepting thread acts as the pipe
// client (it holds a thread token) and "impersonating=0" otherwise, then its process id.
// It uses the global-request forms FCGX_Accept and FCGX_Finish, so that they run too.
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
  FCGX_Stream* in;
  FCGX_Stream* out;
  FCGX_Stream* err;
  FCGX_ParamArray envp;
  while (FCGX_Accept(&in, &out, &err, &envp) >= 0) {
    FCGX_FPrintF(out, "Content-type: text/plain\r\n\r\nimpersonating=%d\npid=%lu\n", threadImpersonates() ? 1 : 0,
                 GetCurrentProcessId());
    FCGX_Finish();
  }
  return 0;
}
