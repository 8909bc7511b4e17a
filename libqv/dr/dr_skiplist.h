// DrSkipList: the ordered index of the record store's free-space map (one
// by position, one by size). An intrusive skip list: the nodes live inside
// the objects they index, each with as many forward links as its level, and
// level 0 is doubly linked for neighbours in both directions. Searches,
// inserts and removals take expected O(log n) steps; nothing allocates, so
// no index operation can fail. Keys are unique and need only operator<.
// Levels come from a fair coin (a private xorshift generator), capped at the
// maximum level count given at set-up: floor(log2 N) + 1 for N blocks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vexa::dr {

template <typename Key, typename Owner>
struct DrSkipNode {
  Key key{};
  Owner* owner = nullptr;
  DrSkipNode* prev = nullptr;   // level 0; the list's head for the first node
  DrSkipNode** next = nullptr;  // `levels` forward links
  uint32_t levels = 0;
};

template <typename Key, typename Owner>
class DrSkipList {
 public:
  using Node = DrSkipNode<Key, Owner>;
  static constexpr uint32_t kMostLevels = 32;

  explicit DrSkipList(uint64_t capacity) {
    maxLevels_ = capacity <= 1 ? 1 : static_cast<uint32_t>(std::bit_width(capacity));
    if (maxLevels_ > kMostLevels) maxLevels_ = kMostLevels;
    head_.next = headLinks_;
    head_.levels = kMostLevels;
  }
  DrSkipList(const DrSkipList&) = delete;
  DrSkipList& operator=(const DrSkipList&) = delete;

  uint32_t maxLevels() const { return maxLevels_; }
  size_t count() const { return count_; }
  Node* first() const { return head_.next[0]; }
  Node* last() const { return last_; }
  static Node* nextOf(const Node* node) { return node->next[0]; }
  Node* prevOf(const Node* node) const { return node->prev == &head_ ? nullptr : node->prev; }

  // A level for a new node: 1, plus one while the coin says so.
  uint32_t drawLevel() {
    uint32_t level = 1;
    while (level < maxLevels_ && (nextRandom() & 1) != 0) ++level;
    return level;
  }

  // The first node whose key is at least `key`, or none.
  Node* lowerBound(const Key& key) const { return below(key)->next[0]; }

  // The last node whose key is at most `key`, or none.
  Node* floor(const Key& key) const {
    const Node* x = &head_;
    for (uint32_t i = levels_; i-- > 0;)
      while (x->next[i] != nullptr && !(key < x->next[i]->key)) x = x->next[i];
    return x == &head_ ? nullptr : const_cast<Node*>(x);
  }

  // Links a node whose levels, links and key are set; its key is new.
  void insert(Node* node) {
    Node* path[kMostLevels];
    searchPath(node->key, path);
    if (node->levels > levels_) {
      for (uint32_t i = levels_; i < node->levels; ++i) path[i] = &head_;
      levels_ = node->levels;
    }
    for (uint32_t i = 0; i < node->levels; ++i) {
      node->next[i] = path[i]->next[i];
      path[i]->next[i] = node;
    }
    node->prev = path[0];
    if (node->next[0] != nullptr)
      node->next[0]->prev = node;
    else
      last_ = node;
    ++count_;
  }

  void remove(Node* node) {
    Node* path[kMostLevels];
    searchPath(node->key, path);
    for (uint32_t i = 0; i < node->levels && i < levels_; ++i)
      if (path[i]->next[i] == node) path[i]->next[i] = node->next[i];
    if (node->next[0] != nullptr)
      node->next[0]->prev = node->prev;
    else
      last_ = node->prev == &head_ ? nullptr : node->prev;
    while (levels_ > 1 && head_.next[levels_ - 1] == nullptr) --levels_;
    node->prev = nullptr;
    --count_;
  }

 private:
  // The last node (or the head) whose key is below `key`.
  Node* below(const Key& key) const {
    const Node* x = &head_;
    for (uint32_t i = levels_; i-- > 0;)
      while (x->next[i] != nullptr && x->next[i]->key < key) x = x->next[i];
    return const_cast<Node*>(x);
  }

  void searchPath(const Key& key, Node** path) {
    Node* x = &head_;
    for (uint32_t i = levels_; i-- > 0;) {
      while (x->next[i] != nullptr && x->next[i]->key < key) x = x->next[i];
      path[i] = x;
    }
  }

  uint64_t nextRandom() {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    return random_ >> 32;
  }

  Node head_;
  Node* headLinks_[kMostLevels] = {};
  Node* last_ = nullptr;
  uint32_t levels_ = 1;
  uint32_t maxLevels_ = 1;
  size_t count_ = 0;
  uint64_t random_ = 0x9E3779B97F4A7C15u;
};

}  // namespace vexa::dr
