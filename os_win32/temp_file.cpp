#include "os_win32/temp_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "os_win32/unique_handles.h"

namespace os {
namespace {

// GetTempFileName has made the file; this opens it again with the delete-on-close flag, and
// removes it when that fails.
win::UniqueFile reopenDeletedOnClose(const char* name) {
  win::UniqueFile file(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file) DeleteFileA(name);
  return file;
}

// The C runtime stream over the handle; the stream owns the handle from then on.
std::FILE* streamOver(win::UniqueFile file) {
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR | _O_BINARY);
  if (descriptor == -1) return nullptr;
  (void)file.release();  // the descriptor owns the handle now
  std::FILE* stream = _fdopen(descriptor, "w+b");
  if (!stream) _close(descriptor);
  return stream;
}

}  // namespace

std::FILE* openDeleteOnCloseFile(const char* namePrefix, size_t streamBuffer) {
  char folder[MAX_PATH];
  DWORD folderLength = GetEnvironmentVariableA("TEMP", folder, sizeof folder);
  if (folderLength == 0 || folderLength >= sizeof folder) return nullptr;
  char name[MAX_PATH];
  if (GetTempFileNameA(folder, namePrefix, 0, name) == 0) return nullptr;
  win::UniqueFile file = reopenDeletedOnClose(name);
  if (!file) return nullptr;
  std::FILE* stream = streamOver(std::move(file));
  if (stream) std::setvbuf(stream, nullptr, _IOFBF, streamBuffer);
  return stream;
}

}  // namespace os
