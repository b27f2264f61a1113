/*
 * Edits meet in setVariable, which takes the lock and gives up when it is not held; setEntry
 * splits its text first, so a refused text never waits.
 */
#include "appmgr/environment_block.h"

#include "os_win32/process_environment.h"

EnvironmentBlock::EnvironmentBlock() noexcept {
  os::EnvironmentSnapshot current;
  (void)bytes_.assign(current.strings());
}

bool EnvironmentBlock::setEntry(std::string_view text) {
  std::string_view name, value;
  if (!splitEntryText(text, name, value)) return false;
  return setVariable(name, value);
}

bool EnvironmentBlock::setVariable(std::string_view name, std::string_view value) {
  os::MutexLock guard(lock_);
  return guard.held() && bytes_.setVariable(name, value);
}
