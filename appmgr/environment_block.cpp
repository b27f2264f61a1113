#include "appmgr/environment_block.h"

namespace {
// The process environment, released on every path out.
struct ProcessEnvironment {
  char* strings = ::GetEnvironmentStringsA();
  ~ProcessEnvironment() {
    if (strings) ::FreeEnvironmentStringsA(strings);
  }
};
}  // namespace

EnvironmentBlock::EnvironmentBlock() {
  ProcessEnvironment current;
  bytes_.assign(current.strings);
  lock_.reset(::CreateMutexA(nullptr, FALSE, nullptr));
}

bool EnvironmentBlock::setEntry(const char* text) {
  if (!text) return false;
  std::string_view name, value;
  if (!splitEntryText(text, name, value)) return false;
  return setVariable(name, value);
}

bool EnvironmentBlock::setVariable(std::string_view name, std::string_view value) {
  win::MutexGuard guard(lock_.get());
  return bytes_.setVariable(name, value);
}
