// The bookkeeping of nshttpd's waiting connections: who leaves after a wait, and how long the
// next wait may last.
#include "host/waiting_room.h"

#include <gtest/gtest.h>

#include <memory>

namespace nshost {
namespace {

using Room = WaitingRoom<std::unique_ptr<int>>;
using std::chrono::milliseconds;

// Reads the numbers through the pointers and leaves ownership with the guests, so it can also be
// used on a room that is still in use.
std::vector<int> itemsOf(const std::vector<Room::Guest>& guests) {
  std::vector<int> out;
  for (const auto& guest : guests) out.push_back(*guest.item);
  return out;
}

TEST(WaitingRoom, ReadyGuestsLeaveFirstThenExpiredOnesTheRestStayInOrder) {
  Room room;
  // One fixed instant serves for every deadline and call, so the outcome does not depend on how
  // fast the test runs.
  auto now = Room::Clock::now();
  room.enter(std::make_unique<int>(0), WaitFor::NextRequest, now + milliseconds(500));
  room.enter(std::make_unique<int>(1), WaitFor::ClientClose, now - milliseconds(1));  // expired
  room.enter(std::make_unique<int>(2), WaitFor::NextRequest, now - milliseconds(1));  // expired, yet ready
  room.enter(std::make_unique<int>(3), WaitFor::NextRequest, now + milliseconds(900));
  room.enter(std::make_unique<int>(4), WaitFor::ClientClose, now + milliseconds(100));
  room.enter(std::make_unique<int>(5), WaitFor::NextRequest, now);  // a deadline of now has passed

  // Flags match guests by position. Guest 2 is both ready and expired and must be listed once, as
  // ready; guest 5 has no flag, counts as not ready and leaves by its deadline.
  Room::Leaving leaving = room.leave({false, false, true, false, true}, now);  // no flag for 5
  EXPECT_EQ(itemsOf(leaving.ready), (std::vector<int>{2, 4}));
  EXPECT_EQ(leaving.ready[1].waitFor, WaitFor::ClientClose);
  EXPECT_EQ(itemsOf(leaving.expired), (std::vector<int>{1, 5}));
  EXPECT_EQ(itemsOf(room.guests()), (std::vector<int>{0, 3}));

  room.enter(std::make_unique<int>(6), WaitFor::NextRequest, now + milliseconds(700));
  // The room now holds 0, 3, 6, so the flags pick the first and the last: positions follow the
  // guests that remained, not their numbers.
  EXPECT_EQ(itemsOf(room.leave({true, false, true}, now).ready), (std::vector<int>{0, 6}));
  EXPECT_EQ(itemsOf(room.guests()), (std::vector<int>{3}));
}

TEST(WaitingRoom, NextWaitLastsUntilTheEarliestDeadlineRoundedUp) {
  Room room;
  auto now = Room::Clock::now();
  // An empty room has no deadline and gives -1, distinct from the 0 of a deadline already passed.
  EXPECT_EQ(room.waitMilliseconds(now), -1);
  room.enter(std::make_unique<int>(0), WaitFor::NextRequest, now + milliseconds(5000));
  room.enter(std::make_unique<int>(1), WaitFor::ClientClose, now + std::chrono::microseconds(1500));
  EXPECT_EQ(room.waitMilliseconds(now), 2);
  // One microsecond is left; rounded down it would give 0, a wait that ends before the deadline.
  EXPECT_EQ(room.waitMilliseconds(now + std::chrono::microseconds(1499)), 1);
  EXPECT_EQ(room.waitMilliseconds(now + milliseconds(2)), 0);
  // With guest 1 gone, the deadline of guest 0 decides the wait.
  room.leave({false, true}, now);
  EXPECT_EQ(room.waitMilliseconds(now), 5000);
}

TEST(WaitingRoom, TheStopTakesEveryConnectionBetweenRequestsAndLeavesTheClosingOnes) {
  Room room;
  auto now = Room::Clock::now();
  room.enter(std::make_unique<int>(0), WaitFor::NextRequest, now + milliseconds(500));
  room.enter(std::make_unique<int>(1), WaitFor::ClientClose, now + milliseconds(100));
  room.enter(std::make_unique<int>(2), WaitFor::NextRequest, now - milliseconds(1));
  room.enter(std::make_unique<int>(3), WaitFor::ClientClose, now + milliseconds(300));

  EXPECT_EQ(itemsOf(room.takeAll(WaitFor::NextRequest)), (std::vector<int>{0, 2}));
  EXPECT_EQ(itemsOf(room.guests()), (std::vector<int>{1, 3}));
  EXPECT_EQ(room.waitMilliseconds(now), 100);
  EXPECT_TRUE(room.takeAll(WaitFor::NextRequest).empty());
}

}  // namespace
}  // namespace nshost
