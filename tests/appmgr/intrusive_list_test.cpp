// The pool's process list: links in both directions after every change, and ownership of its nodes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "appmgr/intrusive_list.h"

namespace {

struct Node {
  explicit Node(int v, int* freed) : value(v), freedCount(freed) {}
  ~Node() { ++*freedCount; }
  int value;
  int* freedCount;
  Node* next = nullptr;
  Node* previous = nullptr;
};

// The values walking forward, and walking back from the last node (reversed), which must agree.
std::vector<int> valuesOf(const IntrusiveList<Node>& list) {
  std::vector<int> forward, backward;
  for (const Node& n : list) forward.push_back(n.value);
  for (const Node* n = list.last(); n; n = n->previous) backward.insert(backward.begin(), n->value);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward.size(), list.size());
  EXPECT_EQ(list.empty(), forward.empty());
  return forward;
}

Node* nodeWith(const IntrusiveList<Node>& list, int value) {
  for (Node& n : list)
    if (n.value == value) return &n;
  return nullptr;
}

TEST(IntrusiveList, UnlinkAnywhereKeepsBothDirections) {
  struct Case { int line; int unlinked; std::vector<int> left; } cases[] = {
      {__LINE__, 1, {2, 3, 4}},  // the first
      {__LINE__, 3, {1, 2, 4}},  // in the middle
      {__LINE__, 4, {1, 2, 3}},  // the last
  };
  for (const auto& c : cases) {
    int freed = 0;
    {
      IntrusiveList<Node> list;
      for (int v : {1, 2, 3, 4}) list.pushBack(std::make_unique<Node>(v, &freed));
      std::unique_ptr<Node> taken = list.unlink(*nodeWith(list, c.unlinked));
      EXPECT_EQ(taken->value, c.unlinked) << "line " << c.line;
      EXPECT_EQ(taken->next, nullptr);
      EXPECT_EQ(taken->previous, nullptr);
      EXPECT_EQ(valuesOf(list), c.left) << "line " << c.line;
      taken.reset();
      EXPECT_EQ(freed, 1) << "line " << c.line;
      list.pushBack(std::make_unique<Node>(9, &freed));
      std::vector<int> withNine = c.left;
      withNine.push_back(9);
      EXPECT_EQ(valuesOf(list), withNine) << "line " << c.line;
    }
    EXPECT_EQ(freed, 5) << "line " << c.line;  // the list freed the nodes it still held
  }
}

TEST(IntrusiveList, EmptiedAndFilledAgain) {
  int freed = 0;
  IntrusiveList<Node> list;
  list.pushBack(std::make_unique<Node>(1, &freed));
  (void)list.unlink(*list.first());
  EXPECT_EQ(valuesOf(list), std::vector<int>{});
  EXPECT_EQ(list.first(), nullptr);
  EXPECT_EQ(list.last(), nullptr);
  list.pushBack(std::make_unique<Node>(2, &freed));
  EXPECT_EQ(valuesOf(list), std::vector<int>{2});
}

}  // namespace
