// The balancer on a clock of the test's own: where requests go, by weight and busy connections;
// when a server goes down, is probed and comes back; caps; answer times; the log texts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "upstream/balancer.h"
#include "upstream/fresh_waits.h"

namespace {

using upstream::Balancer;
using upstream::Cause;
using upstream::Change;
using upstream::Ending;
using upstream::Refusal;
using upstream::Settings;
using upstream::State;

// What one pick gave: an index of -1 means that no server was chosen, and refusal then says why.
// change reports a state change that the pick itself caused, such as Down to Probing.
struct Picked {
  int index = -1;
  Refusal refusal = Refusal::None;
  bool probe = false;
  Change change;
};

// A balancer of servers "s0", "s1", ... with the given weights and backup marks, and a clock.
struct Bench {
  Balancer balancer;
  // In milliseconds. It moves only when a test adds to it, so every time limit below is met or
  // missed exactly.
  uint64_t now = 1000000;

  explicit Bench(const Settings& settings = Settings{}) : balancer(settings) {}

  void add(uint32_t weight, bool backup = false) {
    upstream::ServerLine line;
    std::snprintf(line.host, sizeof line.host, "s%zu", balancer.count());
    line.port = 9000;
    line.weight = weight;
    line.backup = backup;
    char address[32];
    std::snprintf(address, sizeof address, "10.0.0.%zu:9000", balancer.count() + 1);
    ASSERT_TRUE(balancer.add(line, address));
  }
  // Bit i of `tried` rules out server i for this request. A server that is picked counts one more
  // busy connection until answered() or failed() ends the request.
  Picked pick(uint32_t tried = 0) {
    Picked p;
    p.index = balancer.pick(now, tried, p.refusal, p.probe, p.change);
    return p;
  }
  // Ends a picked request with an answer. `probe` must be true when the pick was a probe, since
  // that answer is what brings the server back up.
  Change answered(int index, uint32_t ms = 10, bool probe = false) {
    Ending ending;
    ending.answered = true;
    ending.answerMs = ms;
    ending.wasProbe = probe;
    return balancer.finish(static_cast<size_t>(index), ending, now);
  }
  // Ends a picked request with a failure. Whether it counts against the server depends on the
  // cause: Cause::Other does not take it out.
  Change failed(int index, Cause cause, bool probe = false) {
    Ending ending;
    ending.failed = true;
    ending.cause = cause;
    ending.wasProbe = probe;
    return balancer.finish(static_cast<size_t>(index), ending, now);
  }
  // `count` requests one after another, each answered before the next: how many each server took.
  std::map<int, int> sequential(int count) {
    std::map<int, int> taken;
    for (int i = 0; i < count; ++i) {
      Picked p = pick();
      // A refused pick ends the run early, so the counts then add up to less than `count`.
      if (p.index < 0) break;
      ++taken[p.index];
      answered(p.index);
    }
    return taken;
  }
  State state(int index) const { return balancer.server(static_cast<size_t>(index)).state; }
};

// Settings in which maxFails failures within failTimeoutMs take a server down, and it stays out
// for the same failTimeoutMs before a probe.
Settings failing(uint32_t maxFails, uint32_t failTimeoutMs) {
  Settings settings;
  settings.maxFails = maxFails;
  settings.failTimeoutMs = failTimeoutMs;
  return settings;
}

TEST(Balancer, IdleServersTakeTurnsInProportionToTheirWeights) {
  Bench bench;
  bench.add(3);
  bench.add(1);
  bench.add(1);
  // The weights add up to 5, so 50 requests make 10 rounds, each giving 3, 1 and 1.
  EXPECT_EQ(bench.sequential(50), (std::map<int, int>{{0, 30}, {1, 10}, {2, 10}}));
}

TEST(Balancer, TheTurnsOfWeightsAreSmoothNotInRuns) {
  Bench bench;
  bench.add(2);
  bench.add(1);
  std::string order;
  for (int i = 0; i < 6; ++i) {
    Picked p = bench.pick();
    order += static_cast<char>('0' + p.index);
    bench.answered(p.index);
  }
  // Each round of three is "010": the heavier server's two turns are split by the other's, where
  // runs would give "001".
  EXPECT_EQ(order, "010010");
}

TEST(Balancer, ARequestGoesToTheFewestBusyRelativeToWeight) {
  Bench bench;
  bench.add(2);
  bench.add(1);
  std::map<int, int> held;
  // Nothing is answered here, so the busy counts grow. They settle at 6 and 3, which is 3 per unit
  // of weight on both servers.
  for (int i = 0; i < 9; ++i) ++held[bench.pick().index];
  EXPECT_EQ(held, (std::map<int, int>{{0, 6}, {1, 3}}));
  // The one that frees a connection takes the next request.
  bench.answered(1);
  // Server 1 now holds 2 for weight 1, against 6 for weight 2 on server 0, so 2 compares with 3
  // and server 1 wins.
  EXPECT_EQ(bench.pick().index, 1);
}

TEST(Balancer, BackupServersTakeRequestsOnlyWhileNoOtherIsUp) {
  // With MaxFails 1 a single refused connect is enough to take the primary down.
  Bench bench(failing(1, 10000));
  bench.add(1);
  bench.add(1, true);
  EXPECT_EQ(bench.sequential(10), (std::map<int, int>{{0, 10}}));
  Picked p = bench.pick();
  Change down = bench.failed(p.index, Cause::Refused);
  EXPECT_TRUE(down.happened);
  EXPECT_EQ(down.to, State::Down);
  EXPECT_EQ(bench.sequential(5), (std::map<int, int>{{1, 5}}));
  // FailTimeout later the primary gets one probing request; the others still go to the backup.
  bench.now += 10000;
  Picked probe = bench.pick();
  EXPECT_EQ(probe.index, 0);
  EXPECT_TRUE(probe.probe);
  EXPECT_EQ(probe.change.to, State::Probing);
  EXPECT_EQ(bench.pick().index, 1);
  EXPECT_EQ(bench.pick().index, 1);
  Change up = bench.answered(0, 10, true);
  EXPECT_EQ(up.to, State::Up);
  // Counted from the moment it went down; the clock has moved once since, by 10000.
  EXPECT_EQ(up.downForMs, 10000u);
  bench.answered(1);
  bench.answered(1);
  EXPECT_EQ(bench.sequential(5), (std::map<int, int>{{0, 5}}));
}

TEST(Balancer, MaxFailsWithinFailTimeoutTakeAServerOut) {
  Bench bench(failing(3, 10000));
  bench.add(1);
  bench.add(1);
  // Fails a chosen server without a pick. busy is set by hand because finish() gives back a
  // connection that a pick would have taken.
  auto failOnce = [&](int index) {
    bench.balancer.server(static_cast<size_t>(index)).busy = 1;
    return bench.failed(index, Cause::ConnectTimedOut);
  };
  EXPECT_FALSE(failOnce(0).happened);
  EXPECT_FALSE(failOnce(0).happened);
  bench.now += 10001;  // the two fall out of the window
  // If the two earlier failures still counted, this one would be the third and take the server
  // down.
  EXPECT_FALSE(failOnce(0).happened);
  EXPECT_FALSE(failOnce(0).happened);
  // The comma expression first sets busy to 1, as a pick would have, and then passes 0 as the
  // index.
  bench.answered((bench.balancer.server(0).busy = 1, 0));  // an answer: the failures in a row start again
  EXPECT_FALSE(failOnce(0).happened);
  EXPECT_FALSE(failOnce(0).happened);
  const Change down = failOnce(0);
  EXPECT_TRUE(down.happened);
  EXPECT_EQ(down.cause, Cause::ConnectTimedOut);
  EXPECT_EQ(down.fails, 3u);
  EXPECT_EQ(bench.state(0), State::Down);
  // The totals by cause are never reset by the window or by an answer: 2 before the window passed,
  // 2 before the answer and 3 after it make 7.
  EXPECT_EQ(bench.balancer.server(0).failures[static_cast<size_t>(Cause::ConnectTimedOut)], 7u);
}

TEST(Balancer, MaxFailsZeroNeverTakesAServerOut) {
  Bench bench(failing(0, 1000));
  bench.add(1);
  // Each request fails before the next pick, so 20 failures in a row fall at the same instant, and
  // the server is still picked each time.
  for (int i = 0; i < 20; ++i) bench.failed(bench.pick().index, Cause::Refused);
  EXPECT_EQ(bench.state(0), State::Up);
}

TEST(Balancer, AFailedProbeKeepsTheServerOutForAnotherFailTimeout) {
  Bench bench(failing(1, 5000));
  bench.add(1);
  bench.failed(bench.pick().index, Cause::Refused);
  // One millisecond short of the timeout the server is still out; at exactly 5000 the probe is
  // due.
  bench.now += 4999;
  EXPECT_EQ(bench.pick().refusal, Refusal::NoneUp);
  bench.now += 1;
  Picked probe = bench.pick();
  ASSERT_TRUE(probe.probe);
  // One probe at a time: the next request waits.
  EXPECT_EQ(bench.pick().refusal, Refusal::NoneUp);
  const Change again = bench.failed(probe.index, Cause::Refused, true);
  EXPECT_EQ(again.from, State::Probing);
  EXPECT_EQ(again.to, State::Down);
  // The failed probe starts a whole new timeout from now, not from when the server first went
  // down.
  EXPECT_EQ(bench.balancer.retryAfterSeconds(bench.now), 5u);
  bench.now += 5000;
  EXPECT_TRUE(bench.pick().probe);
}

TEST(Balancer, AProbeThatProvedNothingLetsTheNextRequestProbe) {
  Bench bench(failing(1, 5000));
  bench.add(1);
  bench.failed(bench.pick().index, Cause::Refused);
  bench.now += 5000;
  Picked probe = bench.pick();
  ASSERT_TRUE(probe.probe);
  // With neither answered nor failed set, the ending says nothing about the server. It still has
  // to be reported with wasProbe, or the probe would count as under way and block the next one.
  Ending gone;  // its client went away before anything came
  gone.wasProbe = true;
  bench.balancer.finish(0, gone, bench.now);
  // The clock has not moved since the last probe: no new timeout is served.
  EXPECT_TRUE(bench.pick().probe);
}

TEST(Balancer, ARequestTriesEachServerAtMostOnce) {
  // MaxFails 5 keeps both servers up after one failure each, so only the mask of tried servers can
  // rule them out.
  Bench bench(failing(5, 5000));
  bench.add(1);
  bench.add(1);
  Picked first = bench.pick();
  bench.failed(first.index, Cause::Refused);
  Picked second = bench.pick(1u << first.index);
  EXPECT_NE(second.index, first.index);
  bench.failed(second.index, Cause::Refused);
  // 3 is binary 11, both servers tried. The refusal is NoneUp although both are still up, because
  // none is left for this request.
  Picked none = bench.pick(3u);
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.refusal, Refusal::NoneUp);
}

TEST(Balancer, AServerAtItsCapTakesNoMoreUntilOneIsFree) {
  Settings settings;
  settings.maxConnections = 2;
  Bench bench(settings);
  bench.add(1);
  EXPECT_EQ(bench.pick().index, 0);
  EXPECT_EQ(bench.pick().index, 0);
  EXPECT_EQ(bench.pick().refusal, Refusal::AllBusy);
  // Both connections of the cap are busy, so there is no room for an idle one. After one answer
  // busy is 1 and one may be kept; with idle 1 the sum is 2 again and the cap is full.
  EXPECT_FALSE(bench.balancer.mayKeep(0));
  bench.answered(0);
  EXPECT_TRUE(bench.balancer.mayKeep(0));
  bench.balancer.server(0).idle = 1;  // kept, as the connections' owner counts them
  EXPECT_FALSE(bench.balancer.mayKeep(0));
  // What the server announces caps it below MaxConnections, never above.
  bench.balancer.healthAnswer(0, true, 1, bench.now);
  EXPECT_EQ(bench.balancer.capOf(0), 1u);
  EXPECT_EQ(bench.pick().refusal, Refusal::AllBusy);
  bench.balancer.healthAnswer(0, true, 50, bench.now);
  EXPECT_EQ(bench.balancer.capOf(0), 2u);
}

TEST(Balancer, AnAnnouncedMaxCapsAServerWithoutMaxConnections) {
  Bench bench;
  bench.add(1);
  bench.add(1);
  bench.balancer.healthAnswer(0, true, 1, bench.now);
  std::map<int, int> held;
  for (int i = 0; i < 5; ++i) ++held[bench.pick().index];
  // Server 0 takes one request and is full; the other four go to server 1, although it grows ever
  // busier than server 0.
  EXPECT_EQ(held, (std::map<int, int>{{0, 1}, {1, 4}}));
}

TEST(Balancer, HealthChecksTakeAServerOutAndBringItBackAfterFailTimeout) {
  Bench bench(failing(1, 3000));
  bench.add(1);
  const Change down = bench.balancer.healthAnswer(0, false, 0, bench.now);
  EXPECT_EQ(down.to, State::Down);
  EXPECT_EQ(down.cause, Cause::HealthCheck);
  // Only 1000 of the 3000 ms have passed, so a good answer changes nothing yet. The next step
  // reaches 3000, when a check may decide again.
  bench.now += 1000;
  EXPECT_FALSE(bench.balancer.healthAnswer(0, true, 0, bench.now).happened);  // not before FailTimeout
  EXPECT_EQ(bench.state(0), State::Down);
  bench.now += 2000;
  bench.balancer.healthAnswer(0, false, 0, bench.now);  // due, and still failing: out again
  EXPECT_EQ(bench.pick().refusal, Refusal::NoneUp);
  bench.now += 3000;
  const Change up = bench.balancer.healthAnswer(0, true, 0, bench.now);
  EXPECT_EQ(up.to, State::Up);
  // The time down runs from the first failed check, 1000 + 2000 + 3000, and the failed check in
  // between does not restart it. That check does restart the wait before the server may come back.
  EXPECT_EQ(up.downForMs, 6000u);
  EXPECT_EQ(bench.pick().index, 0);
}

TEST(Balancer, AnAnswerThatBrokeOffIsTheRequestsFailureNotTheServers) {
  Bench bench(failing(1, 3000));
  bench.add(1);
  // With MaxFails 1 any failure held against the server would take it down. This one is only added
  // to the totals.
  bench.failed(bench.pick().index, Cause::Other);
  EXPECT_EQ(bench.state(0), State::Up);
  EXPECT_EQ(bench.balancer.server(0).failures[static_cast<size_t>(Cause::Other)], 1u);
}

TEST(Balancer, RetryAfterIsTheWaitUntilTheFirstProbe) {
  Bench bench(failing(1, 7500));
  bench.add(1);
  bench.add(1);
  // With servers up there is nothing to wait for, and the answer is still 1, never 0.
  EXPECT_EQ(bench.balancer.retryAfterSeconds(bench.now), 1u);
  bench.failed(bench.pick().index, Cause::Refused);
  bench.now += 2000;
  bench.failed(bench.pick().index, Cause::Refused);
  // The first server went down 2000 ms ago and is due in 7500 - 2000 = 5500; the second needs the
  // full 7500, and the nearer one counts.
  EXPECT_EQ(bench.balancer.retryAfterSeconds(bench.now), 6u);  // 5.5 s left, rounded up
  bench.now += 6000;
  // 8000 ms after the first failure its probe is overdue, and the answer stays at the lowest
  // value, 1.
  EXPECT_EQ(bench.balancer.retryAfterSeconds(bench.now), 1u);
}

TEST(AnswerTimes, MeanAndSlowestOfTheLastMinute) {
  upstream::AnswerTimes times;
  uint64_t now = 600000;
  times.add(now, 900);
  times.add(now + 15000, 100);
  times.add(now + 15000, 200);
  auto summary = times.lastMinute(now + 20000);
  EXPECT_EQ(summary.count, 3u);
  // (900 + 100 + 200) / 3 = 400.
  EXPECT_EQ(summary.meanMs, 400u);
  EXPECT_EQ(summary.slowestMs, 900u);
  // The sample of 900 is 61 s old by now; the other two are 46 s old and still count.
  summary = times.lastMinute(now + 61000);  // the first one is older than a minute
  EXPECT_EQ(summary.count, 2u);
  EXPECT_EQ(summary.slowestMs, 200u);
  EXPECT_EQ(times.lastMinute(now + 200000).count, 0u);
}

TEST(Balancer, EachChangeHasItsLine) {
  // Both times in the first text come from this one setting: 4 s of staying down and the 4 s
  // window of the failures.
  Bench bench(failing(2, 4000));
  bench.add(1);
  char line[256];
  bench.failed(bench.pick().index, Cause::Refused);
  const Change down = bench.failed(bench.pick().index, Cause::Refused);
  upstream::describeChange(bench.balancer.server(0), down, bench.balancer.settings(), ".php", line, sizeof line);
  EXPECT_STREQ(line,
               "Server [10.0.0.1:9000] (s0:9000) of application [.php] is down for 4 s (FailTimeout): its connect was "
               "refused, 2 time(s) within 4 s (MaxFails 2)");
  bench.now += 4000;
  const Picked probe = bench.pick();
  upstream::describeChange(bench.balancer.server(0), probe.change, bench.balancer.settings(), ".php", line,
                           sizeof line);
  EXPECT_STREQ(line, "Server [10.0.0.1:9000] (s0:9000) of application [.php] is probed with one request after 4 s down");
  // The request picked as a probe above ends here, so the change runs from Probing back to Down
  // and gets the "stays down" wording.
  const Change again = bench.failed(0, Cause::ConnectTimedOut, true);
  upstream::describeChange(bench.balancer.server(0), again, bench.balancer.settings(), ".php", line, sizeof line);
  EXPECT_STREQ(line,
               "Server [10.0.0.1:9000] (s0:9000) of application [.php] stays down for 4 s: its probe failed, as its "
               "connect timed out (ConnectTimeout)");
  bench.now += 4000;
  bench.pick();
  // The 8 s in the text span both timeouts, 4 + 4, since the failed probe did not restart the time
  // down.
  const Change up = bench.answered(0, 5, true);
  upstream::describeChange(bench.balancer.server(0), up, bench.balancer.settings(), ".php", line, sizeof line);
  EXPECT_STREQ(line, "Server [10.0.0.1:9000] (s0:9000) of application [.php] is up again after 8 s down");
}

TEST(Balancer, AtMostKMostServers) {
  Bench bench;
  for (size_t i = 0; i < upstream::kMostServers; ++i) bench.add(1);
  upstream::ServerLine line;
  // Called on the balancer directly, because Bench::add asserts success and here the refusal is
  // what is wanted.
  EXPECT_FALSE(bench.balancer.add(line, "10.9.9.9:1"));
}

}  // namespace

namespace {

TEST(FreshWaits, AConnectionThatWaitsLongIsSeenUntilItIsAnswered) {
  upstream::FreshWaits waits;
  EXPECT_FALSE(waits.anyWaitedFor(1000, 200));
  const int early = waits.open(1000);
  const int late = waits.open(1150);
  // The first connection has waited 199 ms here and 200 ms at 1200; the limit itself already
  // counts as long.
  EXPECT_FALSE(waits.anyWaitedFor(1199, 200));
  EXPECT_TRUE(waits.anyWaitedFor(1200, 200));
  waits.close(early);
  EXPECT_FALSE(waits.anyWaitedFor(1300, 200));
  // Only the one opened at 1150 is left: it has waited 150 ms at 1300 and 200 ms at 1350.
  EXPECT_TRUE(waits.anyWaitedFor(1350, 200));
  waits.close(late);
  EXPECT_FALSE(waits.anyWaitedFor(99999, 200));
}

TEST(FreshWaits, ConnectionsBeyondTheSlotsCountAsWaitingLong) {
  upstream::FreshWaits waits;
  int slots[upstream::FreshWaits::kSlots];
  // Takes every slot, so the next open() has nowhere to note its start time.
  for (int& slot : slots) slot = waits.open(5000);
  const int extra = waits.open(5000);
  EXPECT_EQ(extra, upstream::FreshWaits::kNoSlot);
  // No time has passed since any open(), so only the connection without a slot can make this true.
  EXPECT_TRUE(waits.anyWaitedFor(5000, 200));
  // kNoSlot must be passed to close() like any slot, otherwise the extra connection would count as
  // waiting for good.
  waits.close(extra);
  EXPECT_FALSE(waits.anyWaitedFor(5000, 200));
  for (int slot : slots) waits.close(slot);
  EXPECT_FALSE(waits.anyWaitedFor(90000, 200));
}

}  // namespace
