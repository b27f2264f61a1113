// The dispatcher's bookkeeping: what a request gets, in which order waiting requests are served,
// and what becomes of connections whose process is told to stop or changes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "appmgr/dispatch_book.h"

namespace {

using dispatch::Book;
using dispatch::Connection;
using dispatch::Grant;
using dispatch::Lane;
using dispatch::Waiter;

// A book with its lanes, connections and waiters, owned here as the dispatcher owns them.
struct Pool {
  Book book;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::unique_ptr<Waiter>> waiters;

  Lane& lane(uint32_t capacity = 1) {
    lanes.push_back(std::make_unique<Lane>());
    lanes.back()->capacity = capacity;
    book.addLane(*lanes.back());
    return *lanes.back();
  }
  // A request's connection: an idle one, or one opened on granted room (and, unless told
  // otherwise, answered by its application as a request's is).
  Connection* take(bool answered = true) {
    Grant grant = book.take();
    if (!grant) return nullptr;
    return grant.connection ? grant.connection : open(grant, answered);
  }
  Connection* open(const Grant& grant, bool answered = true) {
    connections.push_back(std::make_unique<Connection>());
    connections.back()->fd = static_cast<int>(connections.size());
    book.opened(*connections.back(), *grant.lane);
    if (answered) book.answered(*connections.back());
    return connections.back().get();
  }
  Waiter& wait() {
    waiters.push_back(std::make_unique<Waiter>());
    book.enqueue(*waiters.back());
    return *waiters.back();
  }
  std::vector<Waiter*> chain(Waiter* woken) {
    std::vector<Waiter*> all;
    for (; woken; woken = woken->nextWoken) all.push_back(woken);
    return all;
  }
  static std::vector<Connection*> chain(Connection* closing) {
    std::vector<Connection*> all;
    for (; closing; closing = closing->next) all.push_back(closing);
    return all;
  }
};

// One process busy, three requests waiting for it.
struct ThreeWaiting : Pool {
  Lane& a = lane();
  Connection* busy = take();
  Waiter& w1 = wait();
  Waiter& w2 = wait();
  Waiter& w3 = wait();
};

TEST(DispatchBook, AnIdleConnectionIsReusedBeforeRoomIsTaken) {
  Pool pool;
  Lane& a = pool.lane();
  Lane& b = pool.lane();
  Connection* first = pool.take();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->lane, &a);
  EXPECT_EQ(pool.book.release(*first, true).close, false);
  EXPECT_EQ(pool.book.idleCount(), 1u);
  EXPECT_EQ(pool.take(), first) << "the kept connection, not room on the free lane";
  Connection* second = pool.take();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->lane, &b);
  EXPECT_EQ(pool.take(), nullptr) << "each process's endpoint serves one connection";
  EXPECT_EQ(pool.book.busyCount(), 2u);
}

TEST(DispatchBook, TheMostRecentlyReleasedIdleConnectionGoesFirst) {
  Pool pool;
  pool.lane();
  pool.lane();
  Connection* x = pool.take();
  Connection* y = pool.take();
  pool.book.release(*x, true);
  pool.book.release(*y, true);
  EXPECT_EQ(pool.take(), y);
  EXPECT_EQ(pool.take(), x);
}

TEST(DispatchBook, WaitersAreServedInArrivalOrderByWhateverFreesUp) {
  ThreeWaiting pool;
  Lane& a = pool.a;
  Connection* busy = pool.busy;
  Waiter &w1 = pool.w1, &w2 = pool.w2, &w3 = pool.w3;
  EXPECT_EQ(pool.book.waitingCount(), 3u);
  // A kept connection goes straight to the first waiter.
  Book::Released kept = pool.book.release(*busy, true);
  EXPECT_FALSE(kept.close);
  EXPECT_EQ(pool.chain(kept.woken), std::vector<Waiter*>{&w1});
  EXPECT_EQ(w1.grant.connection, busy);
  EXPECT_FALSE(w1.queued);
  EXPECT_EQ(pool.book.idleCount(), 0u);
  // A closed one gives its room to the next.
  Book::Released closed = pool.book.release(*busy, false);
  EXPECT_TRUE(closed.close);
  EXPECT_EQ(pool.chain(closed.woken), std::vector<Waiter*>{&w2});
  EXPECT_EQ(w2.grant.lane, &a);
  EXPECT_EQ(w2.grant.connection, nullptr);
  EXPECT_EQ(a.open, 1u) << "the room handed over is counted";
  // A new process's room goes to the last one; nothing is left for a newcomer.
  Lane& b = pool.lane();
  EXPECT_EQ(w3.grant.lane, &b);
  EXPECT_EQ(pool.book.waitingCount(), 0u);
  EXPECT_EQ(pool.take(), nullptr);
}

TEST(DispatchBook, ANewLaneOfSeveralConnectionsServesAsManyWaiters) {
  Pool pool;
  Waiter& w1 = pool.wait();
  Waiter& w2 = pool.wait();
  Waiter& w3 = pool.wait();
  auto lane = std::make_unique<Lane>();
  lane->capacity = 2;
  std::vector<Waiter*> woken = pool.chain(pool.book.addLane(*lane));
  EXPECT_EQ(woken.size(), 2u);
  EXPECT_FALSE(w1.queued);
  EXPECT_FALSE(w2.queued);
  EXPECT_TRUE(w3.queued);
  EXPECT_TRUE(pool.book.withdraw(w3));
  EXPECT_FALSE(pool.book.withdraw(w3)) << "gone already";
  EXPECT_FALSE(pool.book.withdraw(w1)) << "handed something: no longer queued";
  EXPECT_EQ(pool.book.waitingCount(), 0u);
}

TEST(DispatchBook, AWaiterThatGivesUpLeavesTheOthersInOrder) {
  ThreeWaiting pool;
  EXPECT_TRUE(pool.book.withdraw(pool.w2));
  EXPECT_EQ(pool.chain(pool.book.release(*pool.busy, true).woken), std::vector<Waiter*>{&pool.w1});
  EXPECT_EQ(pool.chain(pool.book.release(*pool.busy, false).woken), std::vector<Waiter*>{&pool.w3});
  EXPECT_EQ(pool.a.open, 1u);
}

TEST(DispatchBook, ARetiredLaneClosesItsIdleConnectionNowAndItsBusyOneWhenReleased) {
  Pool pool;
  Lane& tcp = pool.lane(3);
  Connection* idle = pool.take();
  Connection* busy = pool.take();
  pool.book.release(*idle, true);
  Waiter& waiter = pool.wait();
  EXPECT_EQ(Pool::chain(pool.book.retire(tcp)), std::vector<Connection*>{idle});
  EXPECT_EQ(pool.book.idleCount(), 0u);
  EXPECT_EQ(tcp.open, 1u);
  Book::Released released = pool.book.release(*busy, true);
  EXPECT_TRUE(released.close) << "a process told to stop keeps no connection";
  EXPECT_EQ(released.woken, nullptr) << "a retiring lane takes no new request";
  EXPECT_TRUE(waiter.queued);
  EXPECT_FALSE(pool.book.hasUsableLane());
  EXPECT_TRUE(pool.book.removeLane(tcp));
}

TEST(DispatchBook, ALaneWithAConnectionOpenStaysUntilItIsReleased) {
  Pool pool;
  Lane& a = pool.lane();
  Connection* busy = pool.take();
  pool.book.retire(a);
  EXPECT_FALSE(pool.book.removeLane(a));
  pool.book.release(*busy, true);
  EXPECT_TRUE(pool.book.removeLane(a));
  EXPECT_EQ(pool.take(), nullptr);
}

TEST(DispatchBook, ConnectionsToAnEarlierProcessOfALaneAreNotReused) {
  Pool pool;
  Lane& tcp = pool.lane(dispatch::kNoCap);
  Connection* idle = pool.take();
  Connection* busy = pool.take();
  pool.book.release(*idle, true);
  EXPECT_EQ(Pool::chain(pool.book.renew(tcp)), std::vector<Connection*>{idle});
  EXPECT_TRUE(pool.book.release(*busy, true).close);
  Connection* fresh = pool.take();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, idle);
  EXPECT_FALSE(pool.book.release(*fresh, true).close) << "one of the lane's new generation is kept";
}

// An application that says it serves fewer connections than are open: those beyond its word are
// closed as they come back, and no more are opened; room it gains goes to the waiters.
TEST(DispatchBook, ACapacityLearntLateClosesTheSurplus) {
  Pool pool;
  Lane& tcp = pool.lane(dispatch::kNoCap);
  Connection* c1 = pool.take();
  Connection* c2 = pool.take();
  Connection* c3 = pool.take();
  EXPECT_EQ(pool.book.setCapacity(tcp, 1), nullptr);
  EXPECT_EQ(pool.take(), nullptr);
  EXPECT_TRUE(pool.book.release(*c1, true).close);
  EXPECT_TRUE(pool.book.release(*c2, true).close);
  EXPECT_FALSE(pool.book.release(*c3, true).close);
  EXPECT_EQ(pool.take(), c3);
  Waiter& waiter = pool.wait();
  EXPECT_EQ(pool.chain(pool.book.setCapacity(tcp, 2)), std::vector<Waiter*>{&waiter});
}

// A single-threaded application on a shared endpoint loops on its kept connection; a second
// connection waits in its listening queue unanswered until the kept one is closed.
TEST(DispatchBook, ASharedEndpointKeepsNoConnectionWhileAnotherIsUnanswered) {
  Pool pool;
  Lane& tcp = pool.lane(dispatch::kNoCap);
  Connection* first = pool.take();
  Connection* queued = pool.take(false);
  EXPECT_EQ(tcp.unanswered, 1u);
  EXPECT_TRUE(pool.book.release(*first, true).close) << "closed, so that the application takes the other one";
  pool.book.answered(*queued);
  pool.book.answered(*queued);
  EXPECT_EQ(tcp.unanswered, 0u);
  EXPECT_FALSE(pool.book.release(*queued, true).close);
  EXPECT_EQ(pool.take(), queued);
}

TEST(DispatchBook, AFailedOpenGivesTheRoomBackAndCanPutItsLaneLast) {
  Pool pool;
  Lane& a = pool.lane();
  Lane& b = pool.lane();
  Grant grant = pool.book.take();
  ASSERT_EQ(grant.lane, &a);
  EXPECT_EQ(pool.book.openFailed(a, true), nullptr);
  EXPECT_EQ(a.open, 0u);
  EXPECT_EQ(pool.book.take().lane, &b) << "the lane that failed is tried last";
  EXPECT_EQ(pool.book.take().lane, &a);
  Waiter& waiter = pool.wait();
  EXPECT_EQ(pool.chain(pool.book.openFailed(b, false)), std::vector<Waiter*>{&waiter});
}

// At process end the threads of the requests are gone: every connection goes, in use or not.
TEST(DispatchBook, AtProcessEndEveryConnectionIsTaken) {
  Pool pool;
  Lane& a = pool.lane();
  Lane& b = pool.lane();
  Lane& tcp = pool.lane(dispatch::kNoCap);
  Connection* idle = pool.take();
  ASSERT_NE(pool.take(false), nullptr);  // on b, not answered yet
  ASSERT_NE(pool.take(), nullptr);       // on tcp, in use
  EXPECT_FALSE(pool.book.release(*idle, true).close);
  EXPECT_EQ(Pool::chain(pool.book.takeEveryConnection()).size(), 3u);
  EXPECT_EQ(a.open + b.open + tcp.open, 0u);
  EXPECT_EQ(b.unanswered, 0u);
  EXPECT_EQ(pool.book.busyCount() + pool.book.idleCount(), 0u);
  EXPECT_EQ(pool.book.takeEveryConnection(), nullptr);
}

TEST(DispatchBook, TheUnloadTakesEveryIdleConnection) {
  Pool pool;
  Lane& a = pool.lane();
  Lane& b = pool.lane();
  Connection* x = pool.take();
  Connection* y = pool.take();
  pool.book.release(*x, true);
  pool.book.release(*y, true);
  EXPECT_EQ(Pool::chain(pool.book.takeAllIdle()).size(), 2u);
  EXPECT_EQ(a.open + b.open, 0u);
  EXPECT_EQ(pool.book.idleCount(), 0u);
  EXPECT_EQ(pool.book.busyCount(), 0u);
}

}  // namespace

// Each request on a connection gets an id other than the previous one's on it, so a late record of
// that request is not taken for the next answer; 0 (management records) never, 65535 wraps to 1.
TEST(DispatchBook, EachRequestOnAConnectionGetsAnotherIdNeverZero) {
  dispatch::Connection connection;
  EXPECT_EQ(dispatch::takeRequestId(connection), 1);
  EXPECT_EQ(dispatch::takeRequestId(connection), 2);
  connection.lastRequestId = 65534;
  EXPECT_EQ(dispatch::takeRequestId(connection), 65535);
  EXPECT_EQ(dispatch::takeRequestId(connection), 1);
  uint16_t previous = connection.lastRequestId;
  for (int i = 0; i < 140000; ++i) {
    const uint16_t id = dispatch::takeRequestId(connection);
    ASSERT_NE(id, 0);
    ASSERT_NE(id, previous);
    previous = id;
  }
}
