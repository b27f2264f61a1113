#include "appmgr/pool_rules.h"

#include <cstring>
#include <string>

SurplusStep surplusStep(uint32_t& surplusSince, uint32_t now, uint32_t timeout) {
  if (surplusSince == 0) {
    surplusSince = now;
    return SurplusStep::Stamp;
  }
  if (timeout != 0 && static_cast<uint32_t>(surplusSince + timeout) < now) return SurplusStep::Signal;
  return SurplusStep::Keep;
}

namespace {

// One path as one argument of the platform's command-line rules: in quotes, with the backslashes
// before the closing quote doubled. A path holding a quote has no faithful form.
bool appendQuotedPath(std::string& line, const char* path) {
  if (std::strchr(path, '"')) return false;
  line += '"';
  line += path;
  size_t trailing = 0;
  for (size_t i = std::strlen(path); i > 0 && path[i - 1] == '\\'; --i) ++trailing;
  line.append(trailing, '\\');
  line += '"';
  return true;
}

bool holdsBlank(const char* text) { return std::strpbrk(text, " \t") != nullptr; }

}  // namespace

bool buildCommandLine(const char* appPath, const char* args, bool argsIsOnePath, char* out, size_t room) {
  std::string line;
  if (holdsBlank(appPath)) {
    if (!appendQuotedPath(line, appPath)) return false;
  } else {
    line += appPath;
  }
  line += ' ';
  if (argsIsOnePath && args[0] != '\0') {
    if (!appendQuotedPath(line, args)) return false;
  } else {
    line += args;
  }
  if (line.size() >= room) return false;
  std::memcpy(out, line.c_str(), line.size() + 1);
  return true;
}
