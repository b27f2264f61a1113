// Crash-loop protection of one pool, free of the platform.
//
//   processes that end on their own within rapidFailureMs of their start, or before they answered
//   any request however long they ran (a slow machine's start can take longer than the time):
//     x x x x x                 failuresBeforeWait (5) in a row: no start for 1 s
//     x                         one more: no start for 2 s, then 4, 8, ... up to longestDelayMs
//   after a wait ONE process probes: nothing more starts until a process started since the last
//   failure has answered a request (the pool then grows again), or the probe ends (the next wait)
//   a process that answered and ran rapidFailureMs or longer (ended, or still running and started
//   after the last failure): the run is over, the next failure counts from one again
//   an endpoint that could not be made (a TCP port another program holds): a wait at once, the
//   same steps, whatever failuresBeforeWait says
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

// A process that ended on its own: how long it ran, and whether it answered a request.
struct EndSeen {
  uint32_t livedMs = 0;
  bool answered = false;
};

class RestartGuard {
 public:
  // A process ended on its own, seen at `nowMs`. The wait that begins with it (its length in ms),
  // or 0 when none begins.
  uint32_t noteEnd(const EndSeen& end, uint64_t nowMs, const RestartPolicy& policy);
  // A process started at `startedAtMs` still runs at `nowMs`; `answered`: it has answered a request.
  void noteRunning(uint64_t startedAtMs, bool answered, uint64_t nowMs, const RestartPolicy& policy);
  // No endpoint could be made for a start at `nowMs`: the wait that begins (its length in ms), or 0
  // while one runs.
  uint32_t noteRefusedEndpoint(uint64_t nowMs, const RestartPolicy& policy);

  bool mayStart(uint64_t nowMs) const { return nowMs >= restartAtMs_; }
  // How many of `wanted` starts may be made at `nowMs`: none during a wait, one (the probe) after
  // it until a process has answered, all otherwise.
  uint32_t startsAllowed(uint64_t nowMs, uint32_t wanted) const;
  // A process was started; true when it is the probe, whose end, asked for or not, is reported
  // with noteProbeEnded (another probe may then start).
  bool noteStarted();
  void noteProbeEnded() { probeRunning_ = false; }
  bool probing() const { return probing_; }
  // When the wait in progress (or the last one) ends; 0 before any.
  uint64_t restartAtMs() const { return restartAtMs_; }
  uint32_t failuresInARow() const { return failuresInARow_; }

 private:
  void endRun() {
    failuresInARow_ = 0;
    delayMs_ = 0;
  }
  uint32_t beginWait(uint64_t nowMs, const RestartPolicy& policy);

  uint32_t failuresInARow_ = 0;
  bool probing_ = false;       // a wait has begun and no process since has answered
  bool probeRunning_ = false;  // the probe has been started and has not ended
  uint32_t delayMs_ = 0;  // the last wait of this run; 0 before its first
  uint64_t restartAtMs_ = 0;
  uint64_t lastFailureAtMs_ = 0;
};

// Whole seconds, rounded up, from `nowMs` to `untilMs`; 0 once it has passed.
uint32_t secondsUntil(uint64_t untilMs, uint64_t nowMs);
