// Notice of changes below a key of HKEY_LOCAL_MACHINE: a value written or deleted, a subkey made
// or removed, anywhere in the tree under it; and the key itself deleted or made (as an import of a
// whole configuration does), which the key's parent tells.
//
//   os::RegistryWatch watch;
//   if (watch.watchLocalMachine("SOFTWARE\\FASTCGI"))
//     while (!stopping) if (watch.changedWithin(1000)) reload();
//
// The system ties a notice to the thread that asked for it, and ends it with that thread: arm the
// watch and wait on it from one thread that lives as long as the watch (the monitor).
#pragma once

#include <cstdint>

namespace os {

class RegistryWatch {
 public:
  RegistryWatch() noexcept = default;
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;

  // Watches HKEY_LOCAL_MACHINE\`path` from now on, also while the key is not there; false (nothing
  // watched) when neither the key nor its parent can be opened, or the system refuses the notice.
  [[nodiscard]] bool watchLocalMachine(const char* path) noexcept;
  bool valid() const noexcept { return keyWatch_.key || parentWatch_.key; }

  // Whether something changed since the watch was armed, waiting up to `timeoutMs` for it. After
  // a change the watch is armed again on the key as it is now, before this returns: a reload that
  // follows reads every change made before it, and any later one is reported by the next call. An
  // import writes many values one by one: wait for a quiet moment before reading them.
  [[nodiscard]] bool changedWithin(uint32_t timeoutMs) noexcept;

 private:
  struct Notice {
    void* key = nullptr;
    void* event = nullptr;
  };
  bool armAll() noexcept;
  static bool arm(Notice& notice, const char* path, bool subtree) noexcept;
  static void close(Notice& notice) noexcept;
  Notice keyWatch_;     // the tree under the key
  Notice parentWatch_;  // the names under its parent: the key made or deleted
  char path_[260] = {};
  char parent_[260] = {};
};

}  // namespace os
