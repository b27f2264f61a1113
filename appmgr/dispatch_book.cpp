/*
 * Keeps four lists linked through fields of the caller's own objects: lanes and open connections
 * doubly linked, idle connections as a stack, waiters as a queue. Room is counted in lane.open and
 * openCount_ when it is granted, before a connection exists; opened() then only links the
 * connection, and openFailed() or release() gives the room back. Connection::next serves both the
 * idle list and the chains handed back, so a connection is in one of them at a time.
 */
#include "appmgr/dispatch_book.h"

namespace dispatch {
namespace {

// Links `node` last in a list of first and last nodes chained by `next`.
template <typename Node>
void appendLast(Node*& first, Node*& last, Node& node) {
  node.next = nullptr;
  if (last)
    last->next = &node;
  else
    first = &node;
  last = &node;
}

}  // namespace

uint16_t takeRequestId(Connection& connection) {
  connection.lastRequestId = connection.lastRequestId == 0xFFFF ? 1 : static_cast<uint16_t>(connection.lastRequestId + 1);
  return connection.lastRequestId;
}

void Book::linkLaneLast(Lane& lane) {
  // Read before appendLast moves lastLane_, or the lane would point back at itself.
  lane.previous = lastLane_;
  appendLast(firstLane_, lastLane_, lane);
  lane.linked = true;
}

void Book::unlinkLane(Lane& lane) {
  // The lane must be linked: with no neighbours on either side, this empties both ends of the
  // list.
  if (lane.previous)
    lane.previous->next = lane.next;
  else
    firstLane_ = lane.next;
  if (lane.next)
    lane.next->previous = lane.previous;
  else
    lastLane_ = lane.previous;
  lane.next = lane.previous = nullptr;
  lane.linked = false;
}

Waiter* Book::popWaiter() {
  Waiter* waiter = firstWaiter_;
  if (!waiter) return nullptr;
  firstWaiter_ = waiter->next;
  if (!firstWaiter_) lastWaiter_ = nullptr;
  waiter->next = nullptr;
  waiter->queued = false;
  --waitingCount_;
  return waiter;
}

Waiter* Book::grantRoom(Lane& lane, Waiter* woken) {
  // With capacity 4, 2 open and 3 waiting, two waiters are served and the third stays queued. Each
  // is put in front of the `woken` chain.
  while (lane.linked && lane.hasRoom() && firstWaiter_) {
    Waiter* waiter = popWaiter();
    ++lane.open;
    ++openCount_;
    waiter->grant = Grant{&lane, nullptr};
    waiter->nextWoken = woken;
    woken = waiter;
  }
  return woken;
}

void Book::linkOpen(Connection& connection) {
  connection.previousOpen = nullptr;
  connection.nextOpen = open_;
  if (open_) open_->previousOpen = &connection;
  open_ = &connection;
}

void Book::unlinkOpen(Connection& connection) {
  if (connection.previousOpen)
    connection.previousOpen->nextOpen = connection.nextOpen;
  else if (open_ == &connection)
    open_ = connection.nextOpen;
  if (connection.nextOpen) connection.nextOpen->previousOpen = connection.previousOpen;
  connection.nextOpen = connection.previousOpen = nullptr;
}

void Book::pushIdle(Connection& connection) {
  connection.idle = true;
  connection.next = idle_;
  idle_ = &connection;
  ++idleCount_;
}

Connection* Book::popIdle() {
  Connection* connection = idle_;
  if (!connection) return nullptr;
  idle_ = connection->next;
  connection->next = nullptr;
  connection->idle = false;
  --idleCount_;
  return connection;
}

Connection* Book::takeIdleOf(Lane& lane) {
  Connection* chain = nullptr;
  // `at` is the link that leads to the current connection. Removing one rewrites that link and
  // leaves `at` in place, so the successor is looked at next.
  for (Connection** at = &idle_; *at;) {
    Connection* connection = *at;
    if (connection->lane != &lane) {
      at = &connection->next;
      continue;
    }
    *at = connection->next;
    connection->idle = false;
    connection->next = chain;
    chain = connection;
    unlinkOpen(*connection);
    --idleCount_;
    --lane.open;
    --openCount_;
  }
  return chain;
}

Connection* Book::takeAllIdle() {
  Connection* chain = idle_;
  // The idle list itself becomes the chain: unlinkOpen changes only the nextOpen and previousOpen
  // links, so `next` can still be followed.
  for (Connection* connection = chain; connection; connection = connection->next) {
    connection->idle = false;
    unlinkOpen(*connection);
    --connection->lane->open;
    --openCount_;
  }
  idle_ = nullptr;
  idleCount_ = 0;
  return chain;
}

Connection* Book::takeEveryConnection() {
  Connection* chain = nullptr;
  while (Connection* connection = open_) {
    unlinkOpen(*connection);
    connection->idle = false;
    connection->next = chain;
    chain = connection;
    --connection->lane->open;
    // Only connections in use can be unanswered here, since release() marks one answered before it
    // can become idle.
    if (!connection->answered) --connection->lane->unanswered;
    --openCount_;
  }
  idle_ = nullptr;
  idleCount_ = 0;
  return chain;
}

Waiter* Book::addLane(Lane& lane) {
  if (!lane.linked) linkLaneLast(lane);
  return grantRoom(lane);
}

Connection* Book::retire(Lane& lane) {
  lane.retiring = true;
  return takeIdleOf(lane);
}

Connection* Book::renew(Lane& lane) {
  // Connections in use keep the older number, which release() finds different and closes them.
  ++lane.generation;
  Connection* chain = takeIdleOf(lane);
  return chain;
}

bool Book::removeLane(Lane& lane) {
  // Room granted but not yet opened counts too, so a lane is not unlinked under a request still
  // connecting.
  if (lane.open != 0) return false;
  if (lane.linked) unlinkLane(lane);
  return true;
}

Waiter* Book::setCapacity(Lane& lane, uint32_t capacity) {
  // Lowering it closes nothing here. With 5 open and a capacity of 3, release() closes the next
  // two that come back and may keep the third.
  lane.capacity = capacity;
  return grantRoom(lane);
}

Grant Book::take() {
  if (Connection* connection = popIdle()) return Grant{connection->lane, connection};
  for (Lane* lane = firstLane_; lane; lane = lane->next) {
    if (!lane->hasRoom()) continue;
    ++lane->open;
    ++openCount_;
    return Grant{lane, nullptr};
  }
  return Grant{};
}

void Book::opened(Connection& connection, Lane& lane) {
  connection.lane = &lane;
  connection.generation = lane.generation;
  connection.idle = false;
  connection.answered = false;
  connection.next = nullptr;
  ++lane.unanswered;
  linkOpen(connection);
}

void Book::answered(Connection& connection) {
  // release() calls this again for a connection already answered; without the test the lane's
  // count would drop twice.
  if (connection.answered) return;
  connection.answered = true;
  --connection.lane->unanswered;
}

Waiter* Book::openFailed(Lane& lane, bool demote) {
  --lane.open;
  --openCount_;
  if (demote && lane.linked && lastLane_ != &lane) {
    unlinkLane(lane);
    linkLaneLast(lane);
  }
  return grantRoom(lane);
}

Book::Released Book::release(Connection& connection, bool reusable) {
  Lane& lane = *connection.lane;
  // Comes before the test below, so that only the lane's other unanswered connections prevent
  // keeping this one.
  answered(connection);
  // A lane that learnt it serves fewer connections than it has open lets the surplus go.
  const bool keep = reusable && lane.linked && !lane.retiring && connection.generation == lane.generation &&
                    lane.open <= lane.capacity && lane.unanswered == 0;
  if (keep) {
    if (Waiter* waiter = popWaiter()) {
      waiter->grant = Grant{&lane, &connection};
      waiter->nextWoken = nullptr;
      return Released{false, waiter};
    }
    pushIdle(connection);
    return Released{false, nullptr};
  }
  unlinkOpen(connection);
  // Counted down before grantRoom looks: 4 open of 4 becomes 3 and the first waiter gets the room,
  // while 5 of 3 becomes 4 and wakes nobody.
  --lane.open;
  --openCount_;
  return Released{true, grantRoom(lane)};
}

void Book::enqueue(Waiter& waiter) {
  waiter.grant = Grant{};
  waiter.nextWoken = nullptr;
  waiter.queued = true;
  appendLast(firstWaiter_, lastWaiter_, waiter);
  ++waitingCount_;
}

bool Book::withdraw(Waiter& waiter) {
  if (!waiter.queued) return false;
  Waiter* before = nullptr;
  for (Waiter* w = firstWaiter_; w; before = w, w = w->next) {
    if (w != &waiter) continue;
    if (before)
      before->next = w->next;
    else
      firstWaiter_ = w->next;
    // `before` is null when the waiter was the only one, which empties both ends.
    if (lastWaiter_ == w) lastWaiter_ = before;
    break;
  }
  waiter.next = nullptr;
  waiter.queued = false;
  --waitingCount_;
  return true;
}

bool Book::hasUsableLane() const {
  // A full lane counts as usable, since its room can come back.
  for (const Lane* lane = firstLane_; lane; lane = lane->next)
    if (!lane->retiring) return true;
  return false;
}

}  // namespace dispatch
