#include "os_win32/registry_watch.h"

#include <windows.h>

#include <cstring>

#include "base/text.h"
#include "os_win32/registry_key.h"

namespace os {
namespace {

constexpr DWORD kTreeChanges = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

}  // namespace

RegistryWatch::~RegistryWatch() {
  close(keyWatch_);
  close(parentWatch_);
}

void RegistryWatch::close(Notice& notice) noexcept {
  if (notice.key) ::RegCloseKey(static_cast<HKEY>(notice.key));
  if (notice.event) ::CloseHandle(notice.event);
  notice = Notice{};
}

// Opens `path` and asks for its next change; the notice's event is signalled once. False, and
// nothing held, when the key is not there or the notice is refused.
bool RegistryWatch::arm(Notice& notice, const char* path, bool subtree) noexcept {
  close(notice);
  void* opened = nullptr;
  if (!openBelowLocalMachine(path, KEY_NOTIFY, opened)) return false;
  HKEY key = static_cast<HKEY>(opened);
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD filter = subtree ? kTreeChanges : REG_NOTIFY_CHANGE_NAME;
  if (!event || ::RegNotifyChangeKeyValue(key, subtree ? TRUE : FALSE, filter, event, TRUE) != ERROR_SUCCESS) {
    if (event) ::CloseHandle(event);
    ::RegCloseKey(key);
    return false;
  }
  notice.key = key;
  notice.event = event;
  return true;
}

bool RegistryWatch::armAll() noexcept {
  bool parentArmed = parent_[0] && arm(parentWatch_, parent_, false);
  bool keyArmed = arm(keyWatch_, path_, true);
  return keyArmed || parentArmed;
}

bool RegistryWatch::watchLocalMachine(const char* path) noexcept {
  close(keyWatch_);
  close(parentWatch_);
  if (!path || !base::copyTextInto(path_, sizeof path_, path)) return false;
  std::memcpy(parent_, path_, sizeof parent_);
  char* lastSeparator = std::strrchr(parent_, '\\');
  if (lastSeparator) *lastSeparator = '\0';
  else parent_[0] = '\0';
  return armAll();
}

bool RegistryWatch::changedWithin(uint32_t timeoutMs) noexcept {
  HANDLE events[2];
  DWORD count = 0;
  if (keyWatch_.event) events[count++] = keyWatch_.event;
  if (parentWatch_.event) events[count++] = parentWatch_.event;
  if (count == 0) return false;
  if (::WaitForMultipleObjects(count, events, FALSE, timeoutMs) >= WAIT_OBJECT_0 + count) return false;
  (void)armAll();
  return true;
}

}  // namespace os
