/*
 * Gives a failure cause its fixed wording; None and a value outside the enumeration both leave the
 * switch and yield "none", so the result is never null.
 */
#include "appmgr/pool_counters.h"

const char* failureCauseName(FailureCause cause) {
  switch (cause) {
    case FailureCause::Connect: return "connect";
    case FailureCause::TimeLimit: return "time limit";
    case FailureCause::Busy: return "busy";
    case FailureCause::ClientGone: return "client gone";
    case FailureCause::CrashLoopWait: return "crash-loop wait";
    case FailureCause::TooLarge: return "body too large";
    case FailureCause::Other: return "other";
    case FailureCause::None: break;
  }
  return "none";
}
