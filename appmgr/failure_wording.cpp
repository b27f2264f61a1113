/*
 * Turns exit codes and start errors into text without keeping state: one function writes into the
 * caller's buffer, the advice functions return string literals, which nobody frees.
 */
#include "appmgr/failure_wording.h"

#include <cstdio>

namespace {

constexpr uint32_t kLibraryNotFound = 0xC0000135u;
constexpr uint32_t kFailureStatuses = 0xC0000000u;
// The system's errors of a refused start that say what to fix.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kBadExeFormat = 193;
constexpr uint32_t kExeMachineTypeMismatch = 216;

}  // namespace

void formatExitCode(uint32_t exitCode, char* out, size_t room) {
  // Tested before the range, because 0xC0000135 also lies above 0xC0000000 and would lose its
  // explanation there. The range excludes its bound: 0xC0000000 itself prints in decimal only.
  if (exitCode == kLibraryNotFound)
    std::snprintf(out, room, "%lu (0x%08lX, a library the program needs was not found)",
                  static_cast<unsigned long>(exitCode), static_cast<unsigned long>(exitCode));
  else if (exitCode > kFailureStatuses)
    std::snprintf(out, room, "%lu (0x%08lX)", static_cast<unsigned long>(exitCode), static_cast<unsigned long>(exitCode));
  else
    std::snprintf(out, room, "%lu", static_cast<unsigned long>(exitCode));
}

const char* exitCodeAdvice(uint32_t exitCode) {
  return exitCode == kLibraryNotFound ? "; put the library beside the executable or on the PATH" : "";
}

const char* startErrorAdvice(uint32_t systemError) {
  switch (systemError) {
    case kFileNotFound:
    case kPathNotFound: return "; check AppPath";
    case kAccessDenied: return "; give the server's account the right to run the program";
    case kBadExeFormat:
    case kExeMachineTypeMismatch: return "; AppPath must name a 32-bit Windows program";
    // An empty string rather than null, so callers can append the advice without a test.
    default: return "";
  }
}
