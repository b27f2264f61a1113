#include "upstream/balancer.h"

#include <cstdio>
#include <string_view>

#include "base/text.h"

namespace upstream {

const char* causeText(Cause cause) {
  switch (cause) {
    case Cause::Refused: return "its connect was refused";
    case Cause::ConnectTimedOut: return "its connect timed out (ConnectTimeout)";
    case Cause::ClosedEarly: return "it closed a connection before any byte of the answer";
    case Cause::TimedOut: return "a time limit passed while it held a request";
    case Cause::HealthCheck: return "it did not answer FCGI_GET_VALUES";
    case Cause::Other: return "an answer broke off";
  }
  return "?";
}

const char* causeName(Cause cause) {
  switch (cause) {
    case Cause::Refused: return "refused";
    case Cause::ConnectTimedOut: return "connect_timeout";
    case Cause::ClosedEarly: return "closed_early";
    case Cause::TimedOut: return "time_limit";
    case Cause::HealthCheck: return "health_check";
    case Cause::Other: return "other";
  }
  return "?";
}

const char* stateName(State state) {
  switch (state) {
    case State::Up: return "up";
    case State::Down: return "down";
    case State::Probing: return "probing";
  }
  return "?";
}

void AnswerTimes::add(uint64_t nowMs, uint32_t answerMs) {
  const uint64_t slot = nowMs / kBucketMs;
  Bucket& bucket = buckets_[slot % kBuckets];
  if (bucket.slot != slot) bucket = Bucket{slot, 0, 0, 0};
  ++bucket.count;
  bucket.sumMs += answerMs;
  if (answerMs > bucket.slowestMs) bucket.slowestMs = answerMs;
}

AnswerTimes::Summary AnswerTimes::lastMinute(uint64_t nowMs) const {
  const uint64_t slot = nowMs / kBucketMs;
  Summary summary;
  uint64_t sumMs = 0;
  for (const Bucket& bucket : buckets_) {
    if (bucket.slot == UINT64_MAX || bucket.slot > slot || bucket.slot + kBuckets <= slot) continue;
    summary.count += bucket.count;
    sumMs += bucket.sumMs;
    if (bucket.slowestMs > summary.slowestMs) summary.slowestMs = bucket.slowestMs;
  }
  if (summary.count != 0) summary.meanMs = static_cast<uint32_t>(sumMs / summary.count);
  return summary;
}

bool Balancer::add(const ServerLine& line, const char* address) {
  if (count_ == kMostServers) return false;
  Server& server = servers_[count_];
  server = Server{};
  (void)base::copyTextInto(server.address, sizeof server.address, address);
  char configured[kAddressRoom];
  std::snprintf(configured, sizeof configured, "%.50s:%u", line.host, static_cast<unsigned>(line.port));
  (void)base::copyTextInto(server.line, sizeof server.line, configured);
  server.weight = line.weight;
  server.backup = line.backup;
  ++count_;
  return true;
}

uint32_t Balancer::capOf(size_t index) const {
  const uint32_t ours = settings_.maxConnections, theirs = servers_[index].announcedMax;
  if (ours == 0) return theirs;
  if (theirs == 0) return ours;
  return ours < theirs ? ours : theirs;
}

bool Balancer::hasRoom(size_t index) const {
  const uint32_t cap = capOf(index);
  return cap == 0 || servers_[index].busy < cap;
}

bool Balancer::mayKeep(size_t index) const {
  const uint32_t cap = capOf(index);
  return cap == 0 || servers_[index].busy + servers_[index].idle < cap;
}

bool Balancer::isDue(const Server& server, uint64_t nowMs) const {
  return server.state == State::Down && nowMs >= server.retryAtMs;
}

int Balancer::dueProbe(bool backup, uint64_t nowMs, uint32_t tried) const {
  for (size_t i = 0; i < count_; ++i)
    if (servers_[i].backup == backup && !(tried >> i & 1u) && isDue(servers_[i], nowMs)) return static_cast<int>(i);
  return -1;
}

// The fewest busy connections relative to weight (a.busy / a.weight < b.busy / b.weight, in
// whole numbers); among those that tie, the weighted turn: each adds its weight to its count, the
// largest count goes and gives back the sum of the weights.
int Balancer::pickAmong(bool backup, uint64_t nowMs, uint32_t tried, bool& anyUp) {
  (void)nowMs;
  int best = -1;
  for (size_t i = 0; i < count_; ++i) {
    const Server& s = servers_[i];
    if (s.backup != backup || (tried >> i & 1u) || s.state != State::Up) continue;
    anyUp = true;
    if (!hasRoom(i)) continue;
    if (best < 0 || uint64_t{s.busy} * servers_[best].weight < uint64_t{servers_[best].busy} * s.weight)
      best = static_cast<int>(i);
  }
  if (best < 0) return -1;
  const Server& leader = servers_[best];
  int64_t total = 0;
  int chosen = -1;
  for (size_t i = 0; i < count_; ++i) {
    Server& s = servers_[i];
    if (s.backup != backup || (tried >> i & 1u) || s.state != State::Up || !hasRoom(i)) continue;
    if (uint64_t{s.busy} * leader.weight != uint64_t{leader.busy} * s.weight) continue;
    s.currentWeight += s.weight;
    total += s.weight;
    if (chosen < 0 || s.currentWeight > servers_[chosen].currentWeight) chosen = static_cast<int>(i);
  }
  servers_[chosen].currentWeight -= total;
  return chosen;
}

int Balancer::pick(uint64_t nowMs, uint32_t tried, Refusal& refusal, bool& probe, Change& change) {
  refusal = Refusal::None;
  probe = false;
  change = Change{};
  for (bool backup : {false, true}) {
    const int due = dueProbe(backup, nowMs, tried);
    if (due >= 0) {
      Server& s = servers_[due];
      change = Change{true, State::Down, State::Probing, s.downCause, 0, nowMs - s.downSinceMs};
      s.state = State::Probing;
      s.probeBusy = true;
      ++s.busy;
      probe = true;
      return due;
    }
    bool anyUp = false;
    const int chosen = pickAmong(backup, nowMs, tried, anyUp);
    if (chosen >= 0) {
      ++servers_[chosen].busy;
      return chosen;
    }
    if (anyUp) {
      refusal = Refusal::AllBusy;
      return -1;
    }
  }
  refusal = Refusal::NoneUp;
  return -1;
}

Change Balancer::markUp(Server& server, uint64_t nowMs) {
  Change change{true, server.state, State::Up, server.downCause, 0, nowMs - server.downSinceMs};
  server.state = State::Up;
  server.recentFails = 0;
  server.currentWeight = 0;
  return change;
}

Change Balancer::markDown(Server& server, Cause cause, uint64_t nowMs) {
  Change change{true, server.state, State::Down, cause, server.recentFails, 0};
  if (server.state == State::Up) server.downSinceMs = nowMs;
  server.state = State::Down;
  server.downCause = cause;
  server.retryAtMs = nowMs + settings_.failTimeoutMs;
  server.probeBusy = false;
  server.recentFails = 0;
  return change;
}

Change Balancer::failed(Server& server, Cause cause, bool wasProbe, uint64_t nowMs) {
  if (wasProbe || server.state == State::Probing) return markDown(server, cause, nowMs);
  if (server.state == State::Down || settings_.maxFails == 0) return Change{};
  if (server.recentFails == 0 || nowMs - server.firstFailMs > settings_.failTimeoutMs) {
    server.recentFails = 0;
    server.firstFailMs = nowMs;
  }
  ++server.recentFails;
  if (server.recentFails < settings_.maxFails) return Change{};
  return markDown(server, cause, nowMs);
}

Change Balancer::finish(size_t index, const Ending& ending, uint64_t nowMs) {
  Server& s = servers_[index];
  if (s.busy > 0) --s.busy;
  if (ending.wasProbe) s.probeBusy = false;
  if (ending.answered) {
    ++s.requests;
    s.times.add(nowMs, ending.answerMs);
    s.recentFails = 0;
    return s.state == State::Up ? Change{} : markUp(s, nowMs);
  }
  if (ending.failed) {
    s.failures[static_cast<size_t>(ending.cause)]++;
    // An answer that broke off came from a server that is there.
    if (ending.cause == Cause::Other) return s.state == State::Probing ? markUp(s, nowMs) : Change{};
    return failed(s, ending.cause, ending.wasProbe, nowMs);
  }
  // Neither (the client went, or the request went elsewhere): a probe that proved nothing lets
  // the next request probe at once.
  if (ending.wasProbe && s.state == State::Probing) {
    s.state = State::Down;
    s.retryAtMs = nowMs;
  }
  return Change{};
}

Change Balancer::healthAnswer(size_t index, bool answered, uint32_t maxConnections, uint64_t nowMs) {
  Server& s = servers_[index];
  if (answered) {
    s.announcedMax = maxConnections;
    if (s.state == State::Up || (s.state == State::Down && !isDue(s, nowMs))) return Change{};
    return markUp(s, nowMs);
  }
  s.failures[static_cast<size_t>(Cause::HealthCheck)]++;
  if (s.state == State::Down) {
    if (isDue(s, nowMs)) s.retryAtMs = nowMs + settings_.failTimeoutMs;
    return Change{};
  }
  if (s.state == State::Probing) return Change{};
  return failed(s, Cause::HealthCheck, false, nowMs);
}

bool Balancer::anyUp() const {
  for (size_t i = 0; i < count_; ++i)
    if (servers_[i].state == State::Up) return true;
  return false;
}

uint32_t Balancer::retryAfterSeconds(uint64_t nowMs) const {
  uint64_t soonestMs = UINT64_MAX;
  for (size_t i = 0; i < count_; ++i) {
    const Server& s = servers_[i];
    if (s.state != State::Down) continue;
    const uint64_t waitMs = s.retryAtMs > nowMs ? s.retryAtMs - nowMs : 0;
    if (waitMs < soonestMs) soonestMs = waitMs;
  }
  if (soonestMs == UINT64_MAX || soonestMs < 1000) return 1;
  return static_cast<uint32_t>((soonestMs + 999) / 1000);
}

void describeChange(const Server& server, const Change& change, const Settings& settings, const char* application,
                    char* out, size_t room) {
  char who[2 * kAddressRoom + 64];
  if (std::string_view(server.address) == server.line)
    std::snprintf(who, sizeof who, "Server [%s] of application [%s]", server.address, application);
  else
    std::snprintf(who, sizeof who, "Server [%s] (%s) of application [%s]", server.address, server.line, application);
  const unsigned long failSeconds = settings.failTimeoutMs / 1000;
  const unsigned long downSeconds = static_cast<unsigned long>(change.downForMs / 1000);
  if (change.to == State::Down && change.from == State::Up)
    std::snprintf(out, room, "%s is down for %lu s (FailTimeout): %s, %lu time(s) within %lu s (MaxFails %lu)", who,
                  failSeconds, causeText(change.cause), static_cast<unsigned long>(change.fails), failSeconds,
                  static_cast<unsigned long>(settings.maxFails));
  else if (change.to == State::Down)
    std::snprintf(out, room, "%s stays down for %lu s: its probe failed, as %s", who, failSeconds,
                  causeText(change.cause));
  else if (change.to == State::Probing)
    std::snprintf(out, room, "%s is probed with one request after %lu s down", who, downSeconds);
  else
    std::snprintf(out, room, "%s is up again after %lu s down", who, downSeconds);
}

}  // namespace upstream
