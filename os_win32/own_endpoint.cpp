// Who serves a pipe connection, and random bytes for endpoint names.
#include "os_win32/own_endpoint.h"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "os_win32/transport_state.h"

static_assert(os::kNotTheProcessError == ERROR_ACCESS_DENIED, "the system's access-denied code");

namespace {

using ServerProcessIdQuery = BOOL(WINAPI*)(HANDLE, PULONG);
using SystemRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);

// The module also runs on systems older than the question (it came with Windows Vista): looked up
// once, null where the system lacks it.
ServerProcessIdQuery serverProcessIdQuery() {
  static const ServerProcessIdQuery query = [] {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel ? reinterpret_cast<ServerProcessIdQuery>(GetProcAddress(kernel, "GetNamedPipeServerProcessId"))
                  : nullptr;
  }();
  return query;
}

// RtlGenRandom, exported as SystemFunction036 since Windows XP; CryptGenRandom where it is missing.
bool generatorBytes(void* out, ULONG length) {
  static const SystemRandom generate = [] {
    HMODULE advapi = LoadLibraryA("advapi32.dll");
    return advapi ? reinterpret_cast<SystemRandom>(GetProcAddress(advapi, "SystemFunction036")) : nullptr;
  }();
  if (generate) return generate(out, length) != FALSE;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return false;
  const bool filled = CryptGenRandom(provider, length, static_cast<BYTE*>(out)) != FALSE;
  CryptReleaseContext(provider, 0);
  return filled;
}

}  // namespace

namespace os {

PipeServerAnswer pipeServerProcessId(int fd, uint32_t& processId) {
  processId = 0;
  const ServerProcessIdQuery query = serverProcessIdQuery();
  if (!query) return PipeServerAnswer::Unavailable;
  if (!transport::isOpenDescriptor(fd) || transport::isSocketKind(transport::DescriptorTable[fd].kind))
    return PipeServerAnswer::Failed;
  ULONG id = 0;
  if (!query(reinterpret_cast<HANDLE>(transport::DescriptorTable[fd].handle), &id)) return PipeServerAnswer::Failed;
  processId = id;
  return PipeServerAnswer::Known;
}

bool fillRandomBytes(void* out, size_t length) {
  return length <= 0xFFFFFFFFu && generatorBytes(out, static_cast<ULONG>(length));
}

}  // namespace os
