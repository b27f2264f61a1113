// Listening endpoints for application processes: pipe instances and TCP sockets.
#include <cstdio>

#include "base/log.h"
#include "base/memory.h"
#include "os_win32/bind_path.h"
#include "os_win32/os_fcgi.h"
#include "os_win32/own_endpoint.h"
#include "os_win32/process_environment.h"
#include "os_win32/transport_state.h"
#include "os_win32/unique_handles.h"

namespace transport {
namespace {

// Everyone may read and write a listening pipe, but not create instances of it: with that right
// any local user could serve an application's pipe and impersonate the web server's clients.
constexpr DWORD kEveryonePipeAccess = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE;
// FILE_GENERIC_READ (0x00120089) and FILE_GENERIC_WRITE (0x00120116) combine to 0x0012019F;
// removing the instance right, 0x4, leaves 0x0012019B.
static_assert(kEveryonePipeAccess == 0x0012019B, "read and write without instance creation");
constexpr DWORD kCreatorOwnerPipeAccess = FILE_ALL_ACCESS;
static_assert(kCreatorOwnerPipeAccess == 0x001F01FF, "all access");

// Room for four of the largest records in each direction: a writer of large records (an answer, or
// a large body) goes on while its reader relays the last ones, and a write that fits finishes at
// once instead of waiting for the reader.
constexpr DWORD kPipeBufferSize = 262144;
constexpr DWORD kAclBufferSize = 64;

// A security identifier with one sub-authority, in storage of its own.
struct OneRidSid {
  // The union gives the variable-length SID the system's maximum size and the alignment of a SID.
  union {
    SID sid;
    BYTE room[SECURITY_MAX_SID_SIZE];
  };
  bool init(SID_IDENTIFIER_AUTHORITY authority, DWORD rid) {
    // InitializeSid leaves the sub-authority unset, so the SID is usable only after the next line
    // stores it.
    if (!InitializeSid(&sid, &authority, 1)) return false;
    *GetSidSubAuthority(&sid, 0) = rid;
    return true;
  }
};

constexpr char kHostNameRefusal[] =
    "To start a service on a TCP port can not specify a host name.\n"
    "You should either use \"localhost:<port>\" or  just use \":<port>.\"\n";

// The accept mutex that children started from this process inherit, named in the environment.
int CreateInheritedAcceptMutex(win::UniqueHandle* mutex) {
  mutex->reset(CreateMutexA(nullptr, FALSE, nullptr));
  if (!*mutex || !SetHandleInformation(mutex->get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return OS_LISTEN_NO_ACCEPT_MUTEX;
  char entry[100];
  std::snprintf(entry, sizeof entry, "_FCGI_MUTEX_=%d", static_cast<int>(reinterpret_cast<intptr_t>(mutex->get())));
  PutProcessEntry(entry);
  return 0;
}

// Whether the endpoint is the module's own: no other program may share it (see own_endpoint.h).
enum class Sharing { AsAsked, OwnOnly };

int CreateListeningSocket(const char* bindPath, uint16_t port, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ListensOnAllAddresses(bindPath) ? INADDR_ANY : INADDR_LOOPBACK);
  address.sin_port = htons(port);
  win::UniqueSocket sock(socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) return OS_LISTEN_NO_SOCKET;
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) return OS_LISTEN_BIND_REFUSED;
  if (listen(sock.get(), backlog) == SOCKET_ERROR) return OS_LISTEN_NOT_LISTENING;
  int fd = AllocateDescriptor(KIND_SOCKET_SYNC, static_cast<uint32_t>(sock.get()), -1);
  if (fd < 0) return OS_LISTEN_NO_DESCRIPTOR;
  layer.listenHandle = reinterpret_cast<HANDLE>(sock.release());
  return fd;
}

// The security that lets a client of any identity open a listening pipe.
struct PipeSecurity {
  // The descriptor points at this buffer and the attributes point at the descriptor. The object
  // must therefore stay in place, uncopied, until the pipe has been created.
  alignas(DWORD) BYTE acl[kAclBufferSize];
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;

  int build() {
    SetErrorMode(SEM_FAILCRITICALERRORS);
    DWORD size = sizeof acl;
    if (!BuildNamedPipeAcl(acl, &size) || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE))
      return OS_LISTEN_NO_SECURITY;
    attributes = {sizeof attributes, &descriptor, TRUE};
    return 0;
  }
};

// Whether `pipe` is the only instance of its name: a system that ignores FILE_FLAG_FIRST_PIPE_INSTANCE
// still counts the instances, and an instance made by another program in the meantime shows too.
bool IsOnlyInstance(HANDLE pipe) {
  DWORD instances = 0;
  return GetNamedPipeHandleStateA(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) && instances == 1;
}

int CreateListeningPipe(const char* bindPath, Sharing sharing) {
  base::ByteBuffer name;
  if (!BuildPipeName(bindPath, &name)) return OS_LISTEN_BAD_PIPE_NAME;
  PipeSecurity security;
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (layer.impersonationEnabled) {
    if (int failed = security.build()) return failed;
    attributes = &security.attributes;
  }
  const DWORD firstInstance = sharing == Sharing::OwnOnly ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
  win::UniqueFile pipe(CreateNamedPipeA(name.chars(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | firstInstance,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0,
                                        attributes));
  // The documented refusal of a first instance whose name exists is ERROR_ACCESS_DENIED.
  if (!pipe) return sharing == Sharing::OwnOnly && GetLastError() == ERROR_ACCESS_DENIED ? OS_LISTEN_NAME_TAKEN : OS_LISTEN_NO_PIPE;
  if (sharing == Sharing::OwnOnly && !IsOnlyInstance(pipe.get())) {
    pipe.reset();
    SetLastError(ERROR_ACCESS_DENIED);
    return OS_LISTEN_NAME_TAKEN;
  }
  if (!SetHandleInformation(pipe.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return OS_LISTEN_NOT_INHERITABLE;
  int fd = AllocateDescriptor(KIND_PIPE_ASYNC, reinterpret_cast<uint32_t>(pipe.get()), -1);
  if (fd < 0) return OS_LISTEN_NO_PIPE_DESCRIPTOR;
  layer.listenHandle = pipe.release();
  return fd;
}

int CreateListeningEndpoint(const char* bindPath, int backlog, int mutexOption, Sharing sharing) {
  uint16_t port = ParseBindPort(bindPath);
  // The mutex lives on only when the endpoint exists; its environment entry stays either way.
  win::UniqueHandle acceptMutex;
  if (mutexOption) {
    if (int failed = CreateInheritedAcceptMutex(&acceptMutex)) return failed;
  }
  if (port != 0 && !IsListenHostAllowed(bindPath)) return OS_LISTEN_HOST_NAMED;
  layer.listenType = port != 0 ? KIND_SOCKET_SYNC : KIND_PIPE_ASYNC;
  int fd = port != 0 ? CreateListeningSocket(bindPath, port, backlog) : CreateListeningPipe(bindPath, sharing);
  if (fd >= 0) (void)acceptMutex.release();
  return fd;
}

}  // namespace

// Fills the caller's buffer with two allow entries. The size is read as the room offered and
// always overwritten with the room required, so a call that fails for lack of room tells how much
// to bring.
int BuildNamedPipeAcl(void* acl, DWORD* size) {
  // A SID with one sub-authority takes 12 bytes. The 24 covers the 8-byte list header and 8 bytes
  // of header and mask for each of two entries: 2 * 12 + 24 = 48, which fits the 64 bytes
  // PipeSecurity offers.
  DWORD required = 2 * GetSidLengthRequired(1) + 24;
  DWORD offered = *size;
  *size = required;
  if (offered < required) return 0;
  OneRidSid everyone;
  OneRidSid creatorOwner;
  if (!everyone.init(SECURITY_WORLD_SID_AUTHORITY, SECURITY_WORLD_RID)) return 0;
  if (!creatorOwner.init(SECURITY_CREATOR_SID_AUTHORITY, SECURITY_CREATOR_OWNER_RID)) return 0;
  PACL list = static_cast<PACL>(acl);
  if (!InitializeAcl(list, required, ACL_REVISION)) return 0;
  if (!AddAccessAllowedAce(list, ACL_REVISION, kEveryonePipeAccess, &everyone.sid)) return 0;
  return AddAccessAllowedAce(list, ACL_REVISION, kCreatorOwnerPipeAccess, &creatorOwner.sid);
}

}  // namespace transport

using namespace transport;

const char* os::listenResultText(int result) {
  switch (result) {
    case OS_LISTEN_HOST_NAMED: return "a TCP bind path names no host but localhost (localhost:<port> or :<port>)";
    case OS_LISTEN_NO_ACCEPT_MUTEX: return "the inheritable accept mutex could not be made";
    case OS_LISTEN_NO_SOCKET: return "the system gave no socket";
    case OS_LISTEN_NOT_LISTENING: return "the port was bound, but the socket could not listen";
    case OS_LISTEN_NO_DESCRIPTOR:
    case OS_LISTEN_NO_PIPE_DESCRIPTOR: return "the transport's descriptor table is full";
    case OS_LISTEN_BAD_PIPE_NAME: return "no pipe name could be made of the bind path";
    case OS_LISTEN_NO_PIPE: return "the system refused the pipe";
    case OS_LISTEN_NOT_INHERITABLE: return "the pipe could not be made inheritable";
    case OS_LISTEN_BIND_REFUSED: return "the port could not be bound: another program holds it";
    case OS_LISTEN_NAME_TAKEN: return "another program had already made this pipe";
    case OS_LISTEN_NO_SECURITY: return "the pipe's security for impersonated clients could not be built";
    default: return "the endpoint could not be made";
  }
}

// The application library's call has no pool to say why it failed: it names the two refusals
// that are its caller's to mend, once.
int OS_CreateLocalIpcFd(const char* bindPath, int backlog, int mutexOption) {
  const int fd = CreateListeningEndpoint(bindPath, backlog, mutexOption, Sharing::AsAsked);
  if (fd == OS_LISTEN_HOST_NAMED) base::logLine(base::LogLevel::Error, "%s", kHostNameRefusal);
  if (fd == OS_LISTEN_NO_SECURITY) base::logLine(base::LogLevel::Error, "%s", os::listenResultText(fd));
  return fd;
}

int os::createOwnListeningEndpoint(const char* bindPath, int backlog) {
  return CreateListeningEndpoint(bindPath, backlog, 0, Sharing::OwnOnly);
}
