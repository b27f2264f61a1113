#include "appmgr/restart_guard.h"

namespace {

constexpr uint32_t kLongestTimeSeconds = 86400;

uint32_t millisecondsOf(const std::optional<uint32_t>& seconds, uint32_t fallbackMs) {
  if (!seconds || *seconds == 0) return fallbackMs;
  return (*seconds < kLongestTimeSeconds ? *seconds : kLongestTimeSeconds) * 1000;
}

}  // namespace

RestartPolicy restartPolicyFromValues(const std::optional<uint32_t>& rapidFailureTime,
                                      const std::optional<uint32_t>& rapidFailures,
                                      const std::optional<uint32_t>& maxRestartDelay) {
  RestartPolicy policy;
  policy.rapidFailureMs = millisecondsOf(rapidFailureTime, policy.rapidFailureMs);
  if (rapidFailures) policy.failuresBeforeWait = *rapidFailures;
  policy.longestDelayMs = millisecondsOf(maxRestartDelay, policy.longestDelayMs);
  // noteEnd uses the first delay without comparing it to the limit, so the order of the two is
  // settled here.
  if (policy.longestDelayMs < policy.firstDelayMs) policy.firstDelayMs = policy.longestDelayMs;
  return policy;
}

uint32_t RestartGuard::beginWait(uint64_t nowMs, const RestartPolicy& policy) {
  if (delayMs_ == 0)
    delayMs_ = policy.firstDelayMs;
  else
    delayMs_ = delayMs_ > policy.longestDelayMs / 2 ? policy.longestDelayMs : delayMs_ * 2;
  restartAtMs_ = nowMs + delayMs_;
  probing_ = true;
  probeRunning_ = false;
  return delayMs_;
}

uint32_t RestartGuard::noteEnd(const EndSeen& end, uint64_t nowMs, const RestartPolicy& policy) {
  if (end.answered && end.livedMs >= policy.rapidFailureMs) {
    endRun();
    return 0;
  }
  lastFailureAtMs_ = nowMs;
  if (failuresInARow_ < UINT32_MAX) ++failuresInARow_;
  if (policy.failuresBeforeWait == 0 || failuresInARow_ < policy.failuresBeforeWait || !mayStart(nowMs)) return 0;
  return beginWait(nowMs, policy);
}

void RestartGuard::noteRunning(uint64_t startedAtMs, bool answered, uint64_t nowMs, const RestartPolicy& policy) {
  if (!answered || startedAtMs < lastFailureAtMs_) return;
  probing_ = false;
  if (failuresInARow_ != 0 && nowMs - startedAtMs >= policy.rapidFailureMs) endRun();
}

uint32_t RestartGuard::noteRefusedEndpoint(uint64_t nowMs, const RestartPolicy& policy) {
  if (!mayStart(nowMs)) return 0;
  lastFailureAtMs_ = nowMs;
  return beginWait(nowMs, policy);
}

uint32_t RestartGuard::startsAllowed(uint64_t nowMs, uint32_t wanted) const {
  if (!mayStart(nowMs)) return 0;
  if (!probing_) return wanted;
  return probeRunning_ || wanted == 0 ? 0 : 1;
}

bool RestartGuard::noteStarted() {
  if (!probing_) return false;
  probeRunning_ = true;
  return true;
}

uint32_t secondsUntil(uint64_t untilMs, uint64_t nowMs) {
  if (untilMs <= nowMs) return 0;
  // Adding 999 rounds up: 1 ms gives 1 s and 1001 ms gives 2 s.
  const uint64_t seconds = (untilMs - nowMs + 999) / 1000;
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}
