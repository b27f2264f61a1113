#include "os_win32/file_identity.h"

#include <windows.h>

#include <cstring>

#include "os_win32/unique_handles.h"

namespace os {
namespace {

// The prefixes of the system's final paths, and what each stands for in an ordinary path.
struct FinalPrefix {
  const char* prefix;
  const char* replacement;
};
constexpr FinalPrefix kFinalPrefixes[] = {{"\\\\?\\UNC\\", "\\\\"}, {"\\\\?\\", ""}};

bool isDrivePath(const char* text) {
  return ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) && text[1] == ':' &&
         text[2] == '\\';
}

}  // namespace

bool canonicalFilePath(const char* path, char* out, size_t room) noexcept {
  // No access is asked for: the open only names the file, and never conflicts with other users'
  // sharing. Without the backup flag a folder does not open, which keeps folders out.
  win::UniqueFile file(::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  char final[MAX_PATH + 16];
  DWORD length = ::GetFinalPathNameByHandleA(file.get(), final, sizeof final, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= sizeof final) return false;
  for (const FinalPrefix& form : kFinalPrefixes) {
    const size_t prefixLength = std::strlen(form.prefix);
    if (std::strncmp(final, form.prefix, prefixLength) != 0) continue;
    const char* rest = final + prefixLength;
    const bool drive = form.replacement[0] == '\0';
    if (drive && !isDrivePath(rest)) return false;  // a volume name, not a drive
    const size_t replacementLength = std::strlen(form.replacement);
    const size_t restLength = length - prefixLength;
    if (replacementLength + restLength >= room) return false;
    std::memcpy(out, form.replacement, replacementLength);
    std::memcpy(out + replacementLength, rest, restLength + 1);
    return true;
  }
  return false;
}

}  // namespace os
