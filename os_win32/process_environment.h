// The process environment as the transport reads and edits it.
//
// Entries are put with the C runtime's putenv, which also updates the system's copy that child
// environment blocks are made from; reads go to the system's copy, so they see entries put by any
// module of the process.
#pragma once

#include <string>

#include "base/memory.h"

namespace transport {

// The value of a variable of the process environment, terminated in `value` (its size is the
// value's length); false when it is absent or memory ran out.
bool ReadProcessVariable(const char* name, base::ByteBuffer* value);

// The same as a std::string, for the check tool and tests: the module's own paths use the form above.
inline bool ReadProcessVariable(const char* name, std::string* value) {
  base::ByteBuffer text;
  if (!ReadProcessVariable(name, &text)) return false;
  value->assign(text.chars() ? text.chars() : "", text.size());
  return true;
}

// Puts one "name=value" entry into the process environment, replacing any earlier one.
void PutProcessEntry(const char* entry);

}  // namespace transport

namespace os {

// The process environment as the system holds it ("NAME=VALUE\0" entries, then one more NUL),
// taken when made and given back when the owner goes. Null when the system gave none.
class EnvironmentSnapshot {
 public:
  EnvironmentSnapshot() noexcept;
  ~EnvironmentSnapshot();
  EnvironmentSnapshot(const EnvironmentSnapshot&) = delete;
  EnvironmentSnapshot& operator=(const EnvironmentSnapshot&) = delete;
  const char* strings() const noexcept { return strings_; }

 private:
  char* strings_;
};

// Sets a variable in the system's copy of the process environment, which the environment
// snapshots and the children started without a block of their own get. False when refused.
bool setProcessVariable(const char* name, const char* value) noexcept;

}  // namespace os
