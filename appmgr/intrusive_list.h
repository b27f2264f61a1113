// A doubly linked list through its nodes' own `next` and `previous` links, owning its nodes.
//
//   first ─> [a] <─> [b] <─> [c] <─ last        pushBack(d): [c] <─> [d]; unlink(b): [a] <─> [c]
//
// Linking and unlinking never allocate, so neither can fail: a node is made (and may fail to be
// made) before it is linked, and is whole in the list or not in it at all.
#pragma once

#include <cstddef>
#include <memory>

template <typename Node>
class IntrusiveList {
 public:
  IntrusiveList() noexcept = default;
  ~IntrusiveList() {
    while (first_) (void)unlink(*first_);
  }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  Node* first() const noexcept { return first_; }
  Node* last() const noexcept { return last_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void pushBack(std::unique_ptr<Node> owned) noexcept {
    Node* node = owned.release();
    node->next = nullptr;
    node->previous = last_;
    if (last_)
      last_->next = node;
    else
      first_ = node;
    last_ = node;
    ++size_;
  }

  // `node` must be in this list; the caller owns it from now on.
  std::unique_ptr<Node> unlink(Node& node) noexcept {
    (node.previous ? node.previous->next : first_) = node.next;
    (node.next ? node.next->previous : last_) = node.previous;
    node.next = node.previous = nullptr;
    --size_;
    return std::unique_ptr<Node>(&node);
  }

  // Walks from the first node; the node at hand may not be unlinked during the walk.
  class Iterator {
   public:
    explicit Iterator(Node* node) noexcept : node_(node) {}
    Node& operator*() const noexcept { return *node_; }
    Node* operator->() const noexcept { return node_; }
    Iterator& operator++() noexcept {
      node_ = node_->next;
      return *this;
    }
    bool operator!=(const Iterator& other) const noexcept { return node_ != other.node_; }
    bool operator==(const Iterator& other) const noexcept { return node_ == other.node_; }

   private:
    Node* node_;
  };
  Iterator begin() const noexcept { return Iterator(first_); }
  Iterator end() const noexcept { return Iterator(nullptr); }

 private:
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  size_t size_ = 0;
};
