#include "os_win32/registry_key.h"

#include <windows.h>

#include <atomic>
#include <utility>

namespace os {
namespace {

HKEY keyOf(void* key) { return static_cast<HKEY>(key); }

std::atomic<HKEY> pinnedRoot{nullptr};

DWORD roomOf(size_t room) { return room > MAXDWORD ? MAXDWORD : static_cast<DWORD>(room); }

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
  HKEY key = nullptr;
  if (::RegOpenKeyExA(keyOf(localMachineRoot()), path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  key_ = key;
  return true;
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
  value.length = value.read ? size : 0;
  return value;
}

NameAt RegistryKey::subkeyName(uint32_t index, char* out, size_t room, size_t* length) const noexcept {
  if (!key_) return NameAt::End;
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

void endLocalMachineRedirection() noexcept { ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr); }

bool pinLocalMachine() noexcept {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  if (HKEY earlier = pinnedRoot.exchange(key)) ::RegCloseKey(earlier);
  return true;
}

void unpinLocalMachine() noexcept {
  if (HKEY key = pinnedRoot.exchange(nullptr)) ::RegCloseKey(key);
}

void* localMachineRoot() noexcept {
  HKEY pinned = pinnedRoot.load();
  return pinned ? pinned : HKEY_LOCAL_MACHINE;
}

}  // namespace os
