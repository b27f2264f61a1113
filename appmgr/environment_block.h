// An application's private environment block: a copy of the process environment taken when the
// record is made, edited under its own lock, handed unchanged to every process it starts.
#pragma once

#include <string_view>

#include "appmgr/environment_edit.h"
#include "os_win32/sync.h"

class EnvironmentBlock {
 public:
  // Snapshot of the current process environment, and an unowned lock.
  EnvironmentBlock() noexcept;

  // Whether the snapshot was taken and the lock made; without them no edit is made.
  bool valid() const noexcept { return bytes_.data() != nullptr && lock_.valid(); }

  // NAME=VALUE; a text without "=" or with an empty name is skipped (false). False too when memory
  // ran out, the block then being unchanged.
  bool setEntry(std::string_view text);
  bool setVariable(std::string_view name, std::string_view value);

  // Read without the lock: only the pool's serialised process start reads it, right after its edits.
  char* block() { return bytes_.data(); }
  // `read` on the block under the lock, beside the process starts that edit it (a reload's look).
  template <typename Read>
  void readLocked(Read&& read) {
    os::MutexLock hold(lock_);
    if (hold.held()) read(static_cast<const char*>(bytes_.data()));
  }

 private:
  EnvironmentBytes bytes_;
  os::Mutex lock_;
};
