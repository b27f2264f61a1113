// Starting application processes on their listening endpoint, and the impersonation switch.
#include <string_view>

#include "base/ascii.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/process_environment.h"
#include "os_win32/transport_state.h"

using namespace transport;

int OS_SpawnChild(char* commandLine, int listenFd, struct _PROCESS_INFORMATION* processInfo,
                  char* environment) {
  if (!isOpenDescriptor(listenFd)) return -1;
  HANDLE endpoint = reinterpret_cast<HANDLE>(DescriptorTable[listenFd].handle);
  // Standard output and error invalid, standard input valid: the child's OS_LibInit takes this as
  // the sign that its standard input is its listening endpoint.
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = endpoint;
  startup.hStdOutput = INVALID_HANDLE_VALUE;
  startup.hStdError = INVALID_HANDLE_VALUE;
  if (!SetHandleInformation(endpoint, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return -1;
  BOOL created = CreateProcessA(nullptr, commandLine, nullptr, nullptr, TRUE, 0, environment, nullptr,
                                &startup, processInfo);
  return created ? 0 : -1;
}

int OS_SetImpersonate(int impersonate) {
  base::ByteBuffer os;
  if (impersonate && ReadProcessVariable("OS", &os) &&
      base::equalIgnoringAsciiCase(std::string_view(os.chars(), os.size()), "Windows_NT")) {
    layer.impersonationEnabled = true;
    PutProcessEntry("_FCGI_NTAUTH_IMPERSONATE_=1");
    return 1;
  }
  PutProcessEntry("_FCGI_NTAUTH_IMPERSONATE_=0");
  return 0;
}
