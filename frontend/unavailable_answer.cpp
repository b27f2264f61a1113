// The answer for a pool that waits before starting processes again: 503 with the wait's rest.
#include "appmgr/app_manager.h"
#include "frontend/failure_report.h"
#include "frontend/frontend.h"

bool answerWhilePoolWaits(RequestRecord* record) {
  const uint32_t seconds = poolRetryAfterSeconds(record->pool);
  if (seconds == 0) return false;
  reportPoolWaits(record, seconds);
  answerWithStatus(record, 503, seconds);
  return true;
}
