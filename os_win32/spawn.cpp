// Starting application processes on their listening endpoint, and the impersonation switch.
#include "os_win32/spawn.h"

#include <string_view>

#include "base/ascii.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/process_environment.h"
#include "os_win32/unique_handles.h"

namespace transport {
namespace {

// Standard output and error invalid, standard input valid: the child's OS_LibInit takes this as
// the sign that its standard input is its listening endpoint.
STARTUPINFOA endpointStartup(HANDLE endpoint) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = endpoint;
  startup.hStdOutput = INVALID_HANDLE_VALUE;
  startup.hStdError = INVALID_HANDLE_VALUE;
  return startup;
}

// The endpoint of an open listening descriptor, made inheritable; null (with the thread's last
// error set) otherwise.
HANDLE inheritableEndpoint(int listenFd) {
  if (!isOpenDescriptor(listenFd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE endpoint = reinterpret_cast<HANDLE>(DescriptorTable[listenFd].handle);
  return SetHandleInformation(endpoint, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ? endpoint : nullptr;
}

// The job of every process the pools start. Ending the job's last handle ends its processes, and
// the system closes that handle when this process ends, however it ends; so the job is made once
// and never closed. Made on first use; a failed attempt is tried again by the next start.
BOOL CALLBACK makeChildJob(PINIT_ONCE, PVOID, PVOID* job) {
  win::UniqueHandle made(CreateJobObjectA(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!made || !SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return FALSE;
  *job = made.release();
  return TRUE;
}

HANDLE childJob() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  void* job = nullptr;
  return InitOnceExecuteOnce(&once, makeChildJob, nullptr, &job) ? static_cast<HANDLE>(job) : nullptr;
}

// What one child is created with: the list of the handles it inherits and, where the system
// takes one at creation, the job it is created in. Held in room of its own: no allocation on a
// request's path.
class ChildAttributes {
 public:
  ChildAttributes(HANDLE* handles, size_t count, HANDLE* job) {
    SIZE_T size = sizeof room_;
    ready_ = InitializeProcThreadAttributeList(list(), 2, 0, &size) &&
             UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                       nullptr, nullptr);
    // Systems before Windows 10 know no job list; the caller then places the child itself.
    createsInJob_ = ready_ && UpdateProcThreadAttribute(list(), 0, kJobListAttribute, job, sizeof(HANDLE), nullptr, nullptr);
  }
  ~ChildAttributes() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;
  // Null when the list could not be made (the thread's last error says why).
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return ready_ ? list() : nullptr; }
  bool createsInJob() const { return createsInJob_; }

 private:
  // PROC_THREAD_ATTRIBUTE_JOB_LIST, which the compiler's headers may lack.
  static constexpr DWORD_PTR kJobListAttribute = 0x0002000D;
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(room_); }
  alignas(8) unsigned char room_[256];
  bool ready_ = false;
  bool createsInJob_ = false;
};

}  // namespace

bool SpawnChildInJob(char* commandLine, int listenFd, char* environment, const HANDLE* handed, size_t handedCount,
                     PROCESS_INFORMATION* processInfo) {
  HANDLE inherited[1 + kMostHandedHandles];
  if (handedCount > kMostHandedHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HANDLE endpoint = inheritableEndpoint(listenFd);
  HANDLE job = childJob();
  if (!endpoint || !job) return false;
  inherited[0] = endpoint;
  for (size_t i = 0; i < handedCount; ++i) inherited[1 + i] = handed[i];
  ChildAttributes attributes(inherited, 1 + handedCount, &job);
  if (!attributes.get()) return false;
  STARTUPINFOEXA startup{};
  startup.StartupInfo = endpointStartup(endpoint);
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = attributes.get();
  // Made in the job, or else suspended and placed in it before it runs any of its code: either
  // way no process of the module's ever runs outside the job. A process group of its own keeps the
  // server console's Ctrl-C from it (the group's first process ignores Ctrl-C): a pool's process
  // ends when the module tells it to, never beside the server on a key press.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP |
                      (attributes.createsInJob() ? 0 : CREATE_SUSPENDED);
  win::UniqueProcessInfo started;
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, TRUE, flags, environment, nullptr, &startup.StartupInfo,
                      started.put()))
    return false;
  if (!attributes.createsInJob() && (!AssignProcessToJobObject(job, started.get().hProcess) ||
                                     ResumeThread(started.get().hThread) == static_cast<DWORD>(-1))) {
    DWORD error = GetLastError();
    TerminateProcess(started.get().hProcess, 1);
    SetLastError(error);
    return false;
  }
  *processInfo = started.release();
  return true;
}

}  // namespace transport

using namespace transport;

int OS_SpawnChild(char* commandLine, int listenFd, struct _PROCESS_INFORMATION* processInfo,
                  char* environment) {
  HANDLE endpoint = inheritableEndpoint(listenFd);
  if (!endpoint) return -1;
  STARTUPINFOA startup = endpointStartup(endpoint);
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
