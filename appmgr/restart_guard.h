// Crash-loop protection of one pool, free of the platform.
//
//   processes that end on their own within rapidFailureMs of their start:
//     x x x x x                 failuresBeforeWait (5) in a row: no start for 1 s
//     x                         one more: no start for 2 s, then 4, 8, ... up to longestDelayMs
//   a process that ran rapidFailureMs or longer (ended, or still running and started after the
//   last failure): the run is over, the next failure counts from one again
//
// Ends the module asked for (a process told to stop, or killed) never come here. Only one wait
// begins per wait: ends seen while a wait runs belong to the starts before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

struct RestartPolicy {
  uint32_t rapidFailureMs = 5000;
  uint32_t failuresBeforeWait = 5;  // 0: a pool never waits
  uint32_t firstDelayMs = 1000;
  uint32_t longestDelayMs = 60000;
};

// The policy from the registry's module-wide values (seconds and a count, as read). A time stored
// as 0 takes its default; RapidFailures stored as 0 turns the protection off.
RestartPolicy restartPolicyFromValues(const std::optional<uint32_t>& rapidFailureTime,
                                      const std::optional<uint32_t>& rapidFailures,
                                      const std::optional<uint32_t>& maxRestartDelay);

class RestartGuard {
 public:
  // A process ended on its own after `livedMs`, seen at `nowMs`. The wait that begins with it (its
  // length in ms), or 0 when none begins.
  uint32_t noteEnd(uint32_t livedMs, uint64_t nowMs, const RestartPolicy& policy);
  // A process started at `startedAtMs` still runs at `nowMs`.
  void noteRunning(uint64_t startedAtMs, uint64_t nowMs, const RestartPolicy& policy);

  bool mayStart(uint64_t nowMs) const { return nowMs >= restartAtMs_; }
  // When the wait in progress (or the last one) ends; 0 before any.
  uint64_t restartAtMs() const { return restartAtMs_; }
  uint32_t failuresInARow() const { return failuresInARow_; }

 private:
  void endRun() {
    failuresInARow_ = 0;
    delayMs_ = 0;
  }

  uint32_t failuresInARow_ = 0;
  uint32_t delayMs_ = 0;  // the last wait of this run; 0 before its first
  uint64_t restartAtMs_ = 0;
  uint64_t lastFailureAtMs_ = 0;
};

// Whole seconds, rounded up, from `nowMs` to `untilMs`; 0 once it has passed.
uint32_t secondsUntil(uint64_t untilMs, uint64_t nowMs);

// An exit code for a diagnostic: decimal; codes above 0xC0000000 (the system's failure statuses)
// also in hexadecimal, and a missing library's code with what it means:
//   "2"   "3221225477 (0xC0000005)"   "3221225781 (0xC0000135, a library the program needs was not found)"
// Cut to fit `room` (at least 1).
void formatExitCode(uint32_t exitCode, char* out, size_t room);

// What to do about an exit code, to follow a line that names it: "" when there is nothing to say,
// else a text that begins with "; " (a missing library: where to put it).
const char* exitCodeAdvice(uint32_t exitCode);
// The same for the system's error when it refused to start a program.
const char* startErrorAdvice(uint32_t systemError);
