// Registry keys below HKEY_LOCAL_MACHINE, opened for reading: values queried into the caller's
// room and names enumerated by index. What a value counts as is the caller's rule.
//
//   os::RegistryKey key;
//   if (key.openLocalMachine("SOFTWARE\\FASTCGI")) key.queryValue("StartServers", bytes, sizeof bytes);
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// One value as the registry gave it. `read` is false when the query failed; `tooLarge` when the
// value needs more than the room offered, `type` then being its stored type all the same.
struct ValueQuery {
  bool read = false;
  bool tooLarge = false;
  uint32_t type = 0;
  size_t length = 0;
};

// A name at an enumeration index: there, longer than the room offered, or past the last one
// (or the enumeration failed).
enum class NameAt { Found, TooLong, End };

class RegistryKey {
 public:
  RegistryKey() noexcept = default;
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;

  // HKEY_LOCAL_MACHINE\`path` for reading; false (and no key held) when it cannot be opened.
  [[nodiscard]] bool openLocalMachine(const char* path) noexcept;
  bool valid() const noexcept { return key_ != nullptr; }

  // The value `name` into `buffer` (room `room` bytes).
  ValueQuery queryValue(const char* name, unsigned char* buffer, size_t room) const noexcept;
  // The subkey or value name at `index`, terminated, into `out` (room `room`, terminator
  // included); its length goes to `length` when found.
  NameAt subkeyName(uint32_t index, char* out, size_t room, size_t* length = nullptr) const noexcept;
  NameAt valueName(uint32_t index, char* out, size_t room, size_t* length = nullptr) const noexcept;

 private:
  friend bool redirectLocalMachine(const RegistryKey& key) noexcept;
  void close() noexcept;
  void* key_ = nullptr;
};

// This process's HKEY_LOCAL_MACHINE stands for `key` from now on (for everything the process
// opens there), until endLocalMachineRedirection.
bool redirectLocalMachine(const RegistryKey& key) noexcept;
void endLocalMachineRedirection() noexcept;

// The module's configuration from its load to its unload: HKEY_LOCAL_MACHINE\`path` as it stands
// when pinned (a host may redirect HKEY_LOCAL_MACHINE for the module's load alone), so that a
// reload, and the watch that starts one, read the key the load read. While pinned,
// openLocalMachine and RegistryWatch open `path` and what is below it there.
bool pinLocalMachine(const char* path) noexcept;
void unpinLocalMachine() noexcept;
// Opens HKEY_LOCAL_MACHINE\`path` (below the pinned key when it is there) with `access`; the key
// (an HKEY) goes to `key`, to be closed by the caller.
[[nodiscard]] bool openBelowLocalMachine(const char* path, uint32_t access, void*& key) noexcept;

}  // namespace os
