#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appmgr/pool_rules.h"

namespace {

TEST(PoolRules, ProcessesToStart) {
  EXPECT_EQ(processesToStart(0, 4, 2), 4u);
  EXPECT_EQ(processesToStart(1, 3, 5), 5u);
  EXPECT_EQ(processesToStart(0, 0, 2), 0u);
}

struct Proc {
  uint32_t surplusSince = 0;
  int told = 0;
};

// Runs one reap's retirement over `pool` and returns, per process, how often it has been told to stop.
std::vector<int> reap(std::vector<Proc>& pool, uint32_t start, uint32_t timeout, uint32_t now) {
  retireSurplus(pool.begin(), pool.end(), static_cast<uint32_t>(pool.size()), start, timeout, now,
                [](Proc& p) -> uint32_t& { return p.surplusSince; }, [](Proc& p) { ++p.told; });
  std::vector<int> told;
  for (auto& p : pool) told.push_back(p.told);
  return told;
}

TEST(PoolRules, SurplusIsStampedThenRetiredOldestFirst) {
  std::vector<Proc> pool(4);
  EXPECT_EQ(reap(pool, 1, 600, 1000), (std::vector<int>{0, 0, 0, 0}));
  for (auto& p : pool) EXPECT_EQ(p.surplusSince, 1000u);
  EXPECT_EQ(reap(pool, 1, 600, 1600), (std::vector<int>{0, 0, 0, 0}));  // not yet older than the timeout
  EXPECT_EQ(reap(pool, 1, 600, 1601), (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ(reap(pool, 1, 600, 1700), (std::vector<int>{2, 2, 2, 0}));  // told again until it ends
}

TEST(PoolRules, TimeoutZeroStampsButNeverRetires) {
  std::vector<Proc> pool(3);
  reap(pool, 1, 0, 10);
  EXPECT_EQ(reap(pool, 1, 0, 100000), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(pool[2].surplusSince, 10u);
}

TEST(PoolRules, AtOrBelowStartNothingIsStamped) {
  std::vector<Proc> pool(2);
  reap(pool, 2, 600, 10);
  EXPECT_EQ(pool[0].surplusSince, 0u);
}

TEST(PoolRules, NewerProcessOfAStampedPoolIsStampedLater) {
  std::vector<Proc> pool(2);
  reap(pool, 1, 5, 100);      // stamps both
  pool.push_back(Proc{});     // a third one joins
  EXPECT_EQ(reap(pool, 1, 5, 106), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(pool[2].surplusSince, 0u);  // n fell to 1 before the walk reached it
}

TEST(PoolRules, CommandLines) {
  struct Case { int line; const char* app; const char* args; bool onePath; const char* want; } cases[] = {
      {__LINE__, "C:\\bin\\app.exe", "-x 1", false, "C:\\bin\\app.exe -x 1"},
      {__LINE__, "C:\\bin\\app.exe", "", false, "C:\\bin\\app.exe "},
      {__LINE__, "C:\\Program Files\\app.exe", "-x \"a b\"", false, "\"C:\\Program Files\\app.exe\" -x \"a b\""},
      {__LINE__, "C:\\php\\php.exe", "D:/docs/my app.php", true, "C:\\php\\php.exe \"D:/docs/my app.php\""},
      {__LINE__, "C:\\php\\php.exe", "D:/docs/app.php", true, "C:\\php\\php.exe \"D:/docs/app.php\""},
      {__LINE__, "C:\\php\\php.exe", "D:\\odd\\", true, "C:\\php\\php.exe \"D:\\odd\\\\\""},
      {__LINE__, "C:\\php\\php.exe", "", true, "C:\\php\\php.exe "},
  };
  for (const auto& c : cases) {
    char out[260];
    ASSERT_TRUE(buildCommandLine(c.app, c.args, c.onePath, out, sizeof out)) << "line " << c.line;
    EXPECT_STREQ(out, c.want) << "line " << c.line;
  }
}

TEST(PoolRules, CommandLinesThatCannotBeBuilt) {
  char out[260];
  EXPECT_FALSE(buildCommandLine("C:\\a.exe", "D:/x\"y.php", true, out, sizeof out));
  std::string longArgs(250, 'a');
  EXPECT_FALSE(buildCommandLine("C:\\bin\\app.exe", longArgs.c_str(), false, out, sizeof out));
  std::string fits(259 - 16, 'a');
  EXPECT_TRUE(buildCommandLine("C:\\bin\\app.exe", fits.c_str(), false, out, sizeof out));
}

// Each process of a pipe pool gets a pipe of its own below the bind path; a bind path that leaves
// no room for the longest suffix (a pipe name has at most 256 characters) is refused whole.
TEST(PoolRules, ProcessEndpointNames) {
  char name[300];
  EXPECT_TRUE(processEndpointName("app1", 1234, 7, 0x9f3c01d2e4b5a687u, name, sizeof name));
  EXPECT_STREQ(name, "app1\\1234.7.9f3c01d2e4b5a687");
  EXPECT_TRUE(processEndpointName("app1", 1, 2, 0x5u, name, sizeof name));
  EXPECT_STREQ(name, "app1\\1.2.0000000000000005") << "every random bit stands in the name";
  const std::string longest(kLongestPipeBindPath, 'p');
  EXPECT_TRUE(leavesRoomForProcessEndpoints(longest.c_str()));
  ASSERT_TRUE(processEndpointName(longest.c_str(), 4294967295u, 4294967295u, ~0ull, name, sizeof name));
  EXPECT_EQ(std::string(transport::kPipeNamePrefix).size() + std::string(name).size(), kLongestPipeName);
  const std::string tooLong(kLongestPipeBindPath + 1, 'p');
  EXPECT_FALSE(leavesRoomForProcessEndpoints(tooLong.c_str()));
  EXPECT_FALSE(processEndpointName(tooLong.c_str(), 1, 1, 1, name, sizeof name));
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(processEndpointName("app1", 1234, 7, 1, name, 10)) << "room for the name itself";
}

// A TCP pool starts one process at most, whatever its counts ask for; a pipe pool what they ask.
TEST(PoolRules, StartsForEndpoint) {
  struct Case { int line; bool tcp; uint32_t live, wanted, starts; } cases[] = {
      {__LINE__, false, 0, 4, 4}, {__LINE__, false, 3, 2, 2}, {__LINE__, true, 0, 4, 1},
      {__LINE__, true, 0, 0, 0},  {__LINE__, true, 1, 2, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(startsForEndpoint(c.tcp, c.live, c.wanted), c.starts) << "line " << c.line;
}

// The module's bound on processes: taken up to kMostProcesses, refused after, the first refusal
// since the count was last below the bound reported once; a share gives its place back.
TEST(PoolRules, ProcessBudget) {
  ProcessBudget budget;
  bool first = true;
  for (uint32_t i = 0; i < kMostProcesses; ++i) ASSERT_TRUE(budget.take(first)) << i;
  EXPECT_FALSE(first);
  EXPECT_FALSE(budget.take(first));
  EXPECT_TRUE(first);
  EXPECT_FALSE(budget.take(first));
  EXPECT_FALSE(first) << "said once";
  budget.give();
  {
    BudgetShare share;
    EXPECT_TRUE(share.take(budget, first));
    EXPECT_EQ(budget.inUse(), kMostProcesses);
    BudgetShare refused;
    EXPECT_FALSE(refused.take(budget, first));
    EXPECT_TRUE(first) << "said again once the count had been below the bound";
  }
  EXPECT_EQ(budget.inUse(), kMostProcesses - 1);
}

}  // namespace
