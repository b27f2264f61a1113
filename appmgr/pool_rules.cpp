/*
 * Decides and formats for a process pool, but starts and stops nothing itself. The text builders
 * leave an empty string on failure, given any room, and not a cut one. Only the budget keeps state
 * between calls, in atomics; the surplus stamp belongs to the caller.
 */
#include "appmgr/pool_rules.h"

#include <cstdio>
#include <cstring>

// Zero in surplusSince means no stamp yet. The bound is strict: stamped at 100 with timeout 30,
// 130 still keeps and 131 signals; timeout 0 never signals.
SurplusStep surplusStep(uint32_t& surplusSince, uint32_t now, uint32_t timeout) {
  if (surplusSince == 0) {
    surplusSince = now;
    return SurplusStep::Stamp;
  }
  if (timeout != 0 && static_cast<uint32_t>(surplusSince + timeout) < now) return SurplusStep::Signal;
  return SurplusStep::Keep;
}

namespace {

// Writes into fixed room and remembers whether everything fitted, terminator included.
class LineWriter {
 public:
  LineWriter(char* out, size_t room) : out_(out), room_(room) {}
  void append(const char* text, size_t length) {
    // used_ never exceeds room_, so this subtraction cannot wrap, whereas used_ + length could.
    if (length > room_ - used_) {
      fits_ = false;
      return;
    }
    std::memcpy(out_ + used_, text, length);
    used_ += length;
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  void append(char c) { append(&c, 1); }
  // Terminates the line; false (and an empty text) when it did not fit.
  bool finish() {
    // Text that fills the room exactly fails too, as the terminator has no place.
    fits_ = fits_ && used_ < room_;
    if (room_ != 0) out_[fits_ ? used_ : 0] = '\0';
    return fits_;
  }

 private:
  char* out_;
  size_t room_;
  size_t used_ = 0;
  bool fits_ = true;
};

// One path as one argument of the platform's command-line rules: in quotes, with the backslashes
// before the closing quote doubled. A path holding a quote has no faithful form.
bool appendQuotedPath(LineWriter& line, const char* path) {
  if (std::strchr(path, '"')) return false;
  line.append('"');
  line.append(path);
  for (size_t i = std::strlen(path); i > 0 && path[i - 1] == '\\'; --i) line.append('\\');
  line.append('"');
  return true;
}

bool holdsBlank(const char* text) { return std::strpbrk(text, " \t") != nullptr; }

}  // namespace

bool buildCommandLine(const char* appPath, const char* args, bool argsIsOnePath, char* out, size_t room) {
  LineWriter line(out, room);
  bool faithful = true;
  if (holdsBlank(appPath))
    faithful = appendQuotedPath(line, appPath);
  else
    line.append(appPath);
  line.append(' ');
  if (argsIsOnePath && args[0] != '\0')
    faithful = faithful && appendQuotedPath(line, args);
  else
    line.append(args);
  bool fits = line.finish();
  // A refused path may leave other parts already written, so the text is emptied.
  if (!faithful && room != 0) out[0] = '\0';
  return faithful && fits;
}

bool leavesRoomForProcessEndpoints(const char* bindPath) { return std::strlen(bindPath) <= kLongestPipeBindPath; }

bool processEndpointName(const char* bindPath, uint32_t serverId, uint32_t serial, uint64_t unguessable, char* out,
                         size_t room) {
  if (room == 0) return false;
  out[0] = '\0';
  if (!leavesRoomForProcessEndpoints(bindPath)) return false;
  int written = std::snprintf(out, room, "%s\\%lu.%lu.%08lx%08lx", bindPath, static_cast<unsigned long>(serverId),
                              static_cast<unsigned long>(serial), static_cast<unsigned long>(unguessable >> 32),
                              static_cast<unsigned long>(unguessable & 0xFFFFFFFFu));
  // snprintf returns the uncut length, so a result equal to room has already lost its last
  // character to the terminator.
  if (written < 0 || static_cast<size_t>(written) >= room) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool ProcessBudget::take(bool& firstRefusal) {
  firstRefusal = false;
  uint32_t now = inUse_.load(std::memory_order_acquire);
  do {
    if (now >= kMostProcesses) {
      firstRefusal = !refusalReported_.exchange(true, std::memory_order_acq_rel);
      // A failed exchange reloads now, so the limit is checked again before each retry and
      // concurrent callers cannot pass it.
      return false;
    }
  } while (!inUse_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
  return true;
}

void ProcessBudget::give() {
  inUse_.fetch_sub(1, std::memory_order_acq_rel);
  // Rearms the report: the next refusal after a give counts as the first again.
  refusalReported_.store(false, std::memory_order_release);
}
