// Crash-loop protection: which ends count, when a wait begins, how it grows and when a run ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appmgr/failure_wording.h"
#include "appmgr/restart_guard.h"

namespace {

RestartPolicy policy(uint32_t failures = 3, uint32_t longestMs = 8000) {
  RestartPolicy p;
  p.rapidFailureMs = 5000;
  p.failuresBeforeWait = failures;
  p.firstDelayMs = 1000;
  p.longestDelayMs = longestMs;
  return p;
}

// One event on the guard: a process end (lived ms) or a running process (started at), at a time.
struct Step {
  int line;
  enum { End, Running } what;
  uint64_t at;
  uint64_t value;        // livedMs of an end, startedAtMs of a running process
  uint32_t waitBegun;    // what noteEnd returns (0 for Running)
  uint32_t inARow;       // failures in a row afterwards
  bool mayStartAfter;    // at the step's own time
  bool answered = true;  // the process had answered a request
};

void play(RestartGuard& guard, const RestartPolicy& p, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.what == Step::End)
      EXPECT_EQ(guard.noteEnd({static_cast<uint32_t>(s.value), s.answered}, s.at, p), s.waitBegun) << "line " << s.line;
    else
      guard.noteRunning(s.value, s.answered, s.at, p);
    EXPECT_EQ(guard.failuresInARow(), s.inARow) << "line " << s.line;
    EXPECT_EQ(guard.mayStart(s.at), s.mayStartAfter) << "line " << s.line;
  }
}

TEST(RestartGuard, WaitsAfterFailuresInARowAndDoublesUpToTheLongest) {
  RestartGuard guard;
  play(guard, policy(), {
      {__LINE__, Step::End, 100, 50, 0, 1, true},
      {__LINE__, Step::End, 200, 4999, 0, 2, true},
      {__LINE__, Step::End, 300, 10, 1000, 3, false},   // the third in a row: 1 s
      {__LINE__, Step::End, 400, 10, 0, 4, false},      // during the wait: no second step
      {__LINE__, Step::End, 1300, 10, 2000, 5, false},  // after it: doubled
      {__LINE__, Step::End, 3300, 10, 4000, 6, false},
      {__LINE__, Step::End, 7300, 10, 8000, 7, false},
      {__LINE__, Step::End, 15300, 10, 8000, 8, false},  // the longest wait, not more
  });
  EXPECT_EQ(guard.restartAtMs(), 23300u);
  EXPECT_FALSE(guard.mayStart(23299));
  EXPECT_TRUE(guard.mayStart(23300));
}

TEST(RestartGuard, AProcessThatLivedLongEnoughEndsTheRun) {
  RestartGuard guard;
  play(guard, policy(), {
      {__LINE__, Step::End, 100, 10, 0, 1, true},
      {__LINE__, Step::End, 200, 10, 0, 2, true},
      {__LINE__, Step::End, 300, 5000, 0, 0, true},  // ran its 5 s: the run starts over
      {__LINE__, Step::End, 400, 10, 0, 1, true},
      {__LINE__, Step::End, 500, 10, 0, 2, true},
      {__LINE__, Step::End, 600, 10, 1000, 3, false},
      {__LINE__, Step::End, 20000, 60000, 0, 0, true},  // a long life also forgets the wait's length
      {__LINE__, Step::End, 20100, 10, 0, 1, true},
      {__LINE__, Step::End, 20200, 10, 0, 2, true},
      {__LINE__, Step::End, 20300, 10, 1000, 3, false},
  });
}

TEST(RestartGuard, OnlyAProcessStartedAfterTheLastFailureEndsTheRunWhileRunning) {
  RestartGuard guard;
  play(guard, policy(), {
      {__LINE__, Step::End, 1000, 10, 0, 1, true},
      {__LINE__, Step::Running, 9000, 0, 0, 1, true},     // an old process, up since before the failure
      {__LINE__, Step::Running, 3000, 1500, 0, 1, true},  // started after it, up for 1.5 s only
      {__LINE__, Step::Running, 6500, 1500, 0, 0, true},  // now up for 5 s
  });
}

// On a slow machine a start can take longer than the rapid-failure time: a process that never
// answered a request failed however long it ran, and one running without having answered does
// not end the run.
TEST(RestartGuard, AProcessThatNeverAnsweredFailedWhateverItsRunTime) {
  RestartGuard guard;
  play(guard, policy(), {
      {__LINE__, Step::End, 10000, 9000, 0, 1, true, false},
      {__LINE__, Step::Running, 30000, 10000, 0, 1, true, false},  // up 20 s, nothing answered
      {__LINE__, Step::End, 40000, 60000, 0, 2, true, false},
      {__LINE__, Step::End, 50000, 30000, 1000, 3, false, false},
      {__LINE__, Step::End, 60000, 9000, 0, 0, true, true},         // answered and lived: over
  });
}

// After a wait one process probes; the pool grows again once a process started since the last
// failure has answered, and a probe that fails begins the next, longer wait. The clock is the
// steps' own times.
TEST(RestartGuard, AfterAWaitOneProcessProbesUntilOneHasAnswered) {
  RestartGuard guard;
  const RestartPolicy p = policy();
  EXPECT_EQ(guard.startsAllowed(0, 3), 3u);
  EXPECT_FALSE(guard.noteStarted()) << "no probe before any wait";
  for (uint64_t at : {100, 200}) EXPECT_EQ(guard.noteEnd({10, false}, at, p), 0u);
  EXPECT_EQ(guard.noteEnd({10, false}, 300, p), 1000u);
  EXPECT_EQ(guard.startsAllowed(1299, 3), 0u) << "the wait";
  EXPECT_EQ(guard.startsAllowed(1300, 3), 1u) << "one probe";
  EXPECT_EQ(guard.startsAllowed(1300, 0), 0u);
  EXPECT_TRUE(guard.noteStarted());
  EXPECT_EQ(guard.startsAllowed(1400, 3), 0u) << "the probe runs and has not answered";
  guard.noteRunning(1300, false, 9000, p);
  EXPECT_EQ(guard.startsAllowed(9000, 3), 0u) << "running long is no proof";
  // The probe ends without an answer: the next wait, doubled, and one probe after it.
  guard.noteProbeEnded();
  EXPECT_EQ(guard.noteEnd({7700, false}, 9000, p), 2000u);
  EXPECT_EQ(guard.startsAllowed(10999, 3), 0u);
  EXPECT_EQ(guard.startsAllowed(11000, 3), 1u);
  EXPECT_TRUE(guard.noteStarted());
  // It answers: the pool grows again; the run ends once it has been up the rapid-failure time.
  guard.noteRunning(11000, true, 11500, p);
  EXPECT_EQ(guard.startsAllowed(11500, 3), 3u);
  EXPECT_FALSE(guard.noteStarted());
  EXPECT_EQ(guard.failuresInARow(), 4u);
  guard.noteRunning(11000, true, 16000, p);
  EXPECT_EQ(guard.failuresInARow(), 0u);
  // A probe the module itself ended (presumed hung) lets another probe start.
  for (uint64_t at : {20000, 20100}) EXPECT_EQ(guard.noteEnd({10, false}, at, p), 0u);
  EXPECT_EQ(guard.noteEnd({10, false}, 20200, p), 1000u);
  EXPECT_TRUE(guard.noteStarted());
  EXPECT_EQ(guard.startsAllowed(21200, 1), 0u);
  guard.noteProbeEnded();
  EXPECT_EQ(guard.startsAllowed(21200, 1), 1u);
}

// An endpoint that cannot be made (a port another program holds) begins a wait at once, one per
// wait, doubling as failures do, also with the protection off; a probe after it that runs and
// answers ends it.
TEST(RestartGuard, ARefusedEndpointWaitsAtOnceOncePerWait) {
  for (uint32_t failures : {3u, 0u}) {
    SCOPED_TRACE(failures);
    RestartGuard guard;
    const RestartPolicy p = policy(failures, 4000);
    EXPECT_EQ(guard.noteRefusedEndpoint(100, p), 1000u);
    EXPECT_EQ(guard.noteRefusedEndpoint(500, p), 0u) << "during the wait: no second line";
    EXPECT_EQ(guard.noteRefusedEndpoint(1100, p), 2000u);
    EXPECT_EQ(guard.noteRefusedEndpoint(3100, p), 4000u);
    EXPECT_EQ(guard.noteRefusedEndpoint(7100, p), 4000u) << "the longest wait";
    EXPECT_EQ(guard.startsAllowed(11100, 1), 1u);
    EXPECT_TRUE(guard.noteStarted());
    guard.noteRunning(11100, true, 11200, p);
    EXPECT_EQ(guard.startsAllowed(11200, 2), 2u);
  }
}

TEST(RestartGuard, NoWaitWhenTheProtectionIsOff) {
  RestartGuard guard;
  const RestartPolicy off = policy(0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(guard.noteEnd({1, false}, 100 + i, off), 0u);
  EXPECT_TRUE(guard.mayStart(120));
}

TEST(RestartGuard, PolicyFromTheRegistryValues) {
  struct Case { int line; std::optional<uint32_t> time, failures, longest; uint32_t rapidMs, count, firstMs, longestMs; } cases[] = {
      {__LINE__, {}, {}, {}, 5000, 5, 1000, 60000},
      {__LINE__, 2u, 3u, 10u, 2000, 3, 1000, 10000},
      {__LINE__, 0u, 0u, 0u, 5000, 0, 1000, 60000},      // times of 0 take the default; 0 failures: off
      {__LINE__, {}, {}, 100000u, 5000, 5, 1000, 86400000},  // a day at most
  };
  for (const auto& c : cases) {
    RestartPolicy p = restartPolicyFromValues(c.time, c.failures, c.longest);
    EXPECT_EQ(p.rapidFailureMs, c.rapidMs) << "line " << c.line;
    EXPECT_EQ(p.failuresBeforeWait, c.count) << "line " << c.line;
    EXPECT_EQ(p.firstDelayMs, c.firstMs) << "line " << c.line;
    EXPECT_EQ(p.longestDelayMs, c.longestMs) << "line " << c.line;
  }
}

TEST(RestartGuard, SecondsUntilRoundsUp) {
  EXPECT_EQ(secondsUntil(5000, 5000), 0u);
  EXPECT_EQ(secondsUntil(5000, 6000), 0u);
  EXPECT_EQ(secondsUntil(5001, 5000), 1u);
  EXPECT_EQ(secondsUntil(6000, 5000), 1u);
  EXPECT_EQ(secondsUntil(6001, 5000), 2u);
}

TEST(RestartGuard, ExitCodeTexts) {
  struct Case { uint32_t code; const char* text; } cases[] = {
      {0, "0"},
      {2, "2"},
      {259, "259"},
      {0xC0000000u, "3221225472"},
      {0xC0000005u, "3221225477 (0xC0000005)"},
      {0xC0000135u, "3221225781 (0xC0000135, a library the program needs was not found)"},
      {0xFFFFFFFFu, "4294967295 (0xFFFFFFFF)"},
  };
  for (const auto& c : cases) {
    char out[96];
    formatExitCode(c.code, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
  char small[4];
  formatExitCode(0xC0000135u, small, sizeof small);
  EXPECT_STREQ(small, "322");
  EXPECT_STREQ(exitCodeAdvice(0xC0000135u), "; put the library beside the executable or on the PATH");
  EXPECT_STREQ(exitCodeAdvice(2), "");
  EXPECT_STREQ(startErrorAdvice(193), "; AppPath must name a 32-bit Windows program");
  EXPECT_STREQ(startErrorAdvice(2), "; check AppPath");
  EXPECT_STREQ(startErrorAdvice(1450), "");
}

}  // namespace
