#include "os_win32/registry_key.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"

namespace os {
namespace {

HKEY keyOf(void* key) { return static_cast<HKEY>(key); }

// Written by the module's load and unload alone, while nothing opens below it.
std::atomic<HKEY> pinnedRoot{nullptr};
char pinnedPath[260] = {};

// The registry takes 32-bit sizes; a larger room is capped rather than truncated to a small
// number.
DWORD roomOf(size_t room) { return room > MAXDWORD ? MAXDWORD : static_cast<DWORD>(room); }

// Any error other than a short buffer ends the enumeration, so a caller's loop stops on failure
// too. The length is written only for a found name.
NameAt nameResult(LONG result, DWORD nameLength, size_t* length) {
  if (result == ERROR_MORE_DATA) return NameAt::TooLong;
  if (result != ERROR_SUCCESS) return NameAt::End;
  if (length) *length = nameLength;
  return NameAt::Found;
}

}  // namespace

RegistryKey::~RegistryKey() { close(); }

RegistryKey::RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  // Without this check, moving a key onto itself would close the handle and lose it.
  if (this != &other) {
    close();
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

void RegistryKey::close() noexcept {
  if (key_) ::RegCloseKey(keyOf(key_));
  key_ = nullptr;
}

bool RegistryKey::openLocalMachine(const char* path) noexcept {
  close();
  return openBelowLocalMachine(path, KEY_READ, key_);
}

ValueQuery RegistryKey::queryValue(const char* name, unsigned char* buffer, size_t room) const noexcept {
  ValueQuery value;
  if (!key_) return value;
  DWORD type = 0, size = roomOf(room);
  LONG result = ::RegQueryValueExA(keyOf(key_), name, nullptr, &type, buffer, &size);
  value.read = result == ERROR_SUCCESS;
  value.tooLarge = result == ERROR_MORE_DATA;
  // Asked again without a buffer, so that a value too large is judged by its stored type too.
  if (value.tooLarge && ::RegQueryValueExA(keyOf(key_), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    type = 0;
  value.type = type;
  // Counts the stored bytes, including a string's terminator if one was stored. It stays 0 for a
  // value too large, so the size needed is not reported.
  value.length = value.read ? size : 0;
  return value;
}

NameAt RegistryKey::subkeyName(uint32_t index, char* out, size_t room, size_t* length) const noexcept {
  if (!key_) return NameAt::End;
  // Passed in as room with the terminator, handed back as length without it: StartServers needs
  // room 13 and returns 12.
  DWORD nameLength = roomOf(room);
  LONG result = ::RegEnumKeyExA(keyOf(key_), index, out, &nameLength, nullptr, nullptr, nullptr, nullptr);
  return nameResult(result, nameLength, length);
}

NameAt RegistryKey::valueName(uint32_t index, char* out, size_t room, size_t* length) const noexcept {
  if (!key_) return NameAt::End;
  DWORD nameLength = roomOf(room);
  LONG result = ::RegEnumValueA(keyOf(key_), index, out, &nameLength, nullptr, nullptr, nullptr, nullptr);
  return nameResult(result, nameLength, length);
}

bool redirectLocalMachine(const RegistryKey& key) noexcept {
  return key.valid() && ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, keyOf(key.key_)) == ERROR_SUCCESS;
}

// A null key restores the predefined one.
void endLocalMachineRedirection() noexcept { ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr); }

bool pinLocalMachine(const char* path) noexcept {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_NOTIFY, &key) != ERROR_SUCCESS) return false;
  unpinLocalMachine();
  if (!base::copyTextInto(pinnedPath, sizeof pinnedPath, path)) {
    ::RegCloseKey(key);
    return false;
  }
  pinnedRoot.store(key);
  return true;
}

void unpinLocalMachine() noexcept {
  if (HKEY key = pinnedRoot.exchange(nullptr)) ::RegCloseKey(key);
}

bool openBelowLocalMachine(const char* path, uint32_t access, void*& key) noexcept {
  HKEY root = HKEY_LOCAL_MACHINE;
  const char* rest = path;
  if (HKEY pinned = pinnedRoot.load()) {
    const size_t length = std::strlen(pinnedPath);
    if (base::equalIgnoringAsciiCase(std::string_view(path).substr(0, length), pinnedPath) &&
        (path[length] == '\0' || path[length] == '\\')) {
      root = pinned;
      rest = path[length] ? path + length + 1 : "";
    }
  }
  HKEY opened = nullptr;
  if (::RegOpenKeyExA(root, rest, 0, access, &opened) != ERROR_SUCCESS) return false;
  key = opened;
  return true;
}

}  // namespace os
