// vexaSublist: the subject tree that routes every inbound message to the
// listeners whose subjects match, and holds the daemon's subject interest.
//
// The tree is made of levels and nodes. A level holds the children of one
// position in a children map keyed by the element text with its NUL (every
// child, the wildcard ones too) plus shortcuts to its "*" and ">" children;
// a node is one element of a stored pattern, with the level of the next
// element, the items of the pattern that ends at it, and its parent. A
// query walks down from the root touching one map lookup per element and
// only the wildcard branches that exist, and collects the items into one
// result array that the sublist reuses. Nodes that hold nothing are pruned
// by remove and by enumeration.
//
// A pooled sublist takes every small piece from the chunk pools of a pool
// set; a plain one from the heap. Nothing here locks.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "subject_view.h"
#include "sublist_internal.h"

using vexa::subject::Element;
using vexa::subject::View;

namespace vexa::sublist {

struct Level;

}  // namespace vexa::sublist

// One element of a stored pattern.
struct vexaSublistNode {
  vexa::sublist::Level* childLevel;  // none while no stored pattern continues below
  vexaDpa* items;                    // none while the pattern holds no item
  vexaSublistNode* parent;           // none on the root level
  // The element's characters and NUL, preceded by its length byte; the
  // children map uses this copy as the node's key.
  char* text;
  void* poolLink;  // kept by the node pool
};

namespace vexa::sublist {

using Node = vexaSublistNode;

// The children of one position.
struct Level {
  Node* star;          // the "*" child, or none
  Node* tail;          // the ">" child, or none
  vexaHash* children;  // element text with its NUL -> child node
  void* poolLink;      // kept by the level pool
};

// Chunk pool parameters of the pool set.
inline constexpr int32_t kChunksPerBlock = 100;
inline constexpr int32_t kMinimumBlocks = 1;
inline constexpr int32_t kRefreshCount = 10;
// Element texts of at most this many bytes (length byte, characters, NUL)
// live in the text pool; longer ones on the heap.
inline constexpr uint32_t kTextChunkSize = 32;
inline constexpr uint32_t kPooledTextBytes = kTextChunkSize - sizeof(void*);

}  // namespace vexa::sublist

using vexa::sublist::Level;
using vexa::sublist::Node;

struct vexaSublistPoolSet {
  vexaPool* levels;
  vexaPool* nodes;
  vexaHashPools maps;  // children maps; the key pool holds the element texts
  vexaPool* itemHeaders;
  vexaPool* itemSlots;  // one-slot item arrays
};

struct vexaSublist {
  Level* root;
  vexaDpa* result;            // reused by Get, GetNarrow and All
  int32_t count;              // items stored
  vexaSublistPoolSet* pools;  // none: every piece from the heap
  bool ownsPools;
};

namespace {

// ---- pieces ------------------------------------------------------------------

// A zeroed level or node from its pool, or from the heap without one. The
// pool's link, the last field, stays untouched.
template <typename Piece>
Piece* take(vexaPool* pool) {
  if (pool == nullptr) return static_cast<Piece*>(std::calloc(1, sizeof(Piece)));
  void* piece = _vexaPool_Get(pool);
  if (piece != nullptr) std::memset(piece, 0, offsetof(Piece, poolLink));
  return static_cast<Piece*>(piece);
}

void give(vexaPool* pool, void* piece) {
  if (pool == nullptr) {
    std::free(piece);
  } else {
    _vexaPool_Return(pool, piece);
  }
}

vexaPool* levelPool(const vexaSublist* list) {
  return list->pools != nullptr ? list->pools->levels : nullptr;
}
vexaPool* nodePool(const vexaSublist* list) {
  return list->pools != nullptr ? list->pools->nodes : nullptr;
}
// The pool of an element text of `bytes` bytes, none for the heap.
vexaPool* textPool(const vexaSublist* list, uint32_t bytes) {
  if (list->pools == nullptr || bytes > vexa::sublist::kPooledTextBytes) return nullptr;
  return list->pools->maps.key;
}

Level* makeLevel(vexaSublist* list) {
  auto* level = take<Level>(levelPool(list));
  if (level == nullptr) return nullptr;
  const vexaSublistPoolSet* pools = list->pools;
  level->children = pools != nullptr
                        ? _vexaHash_CreatePooled(1, pools->maps.header, pools->maps.entry,
                                                 pools->maps.key, pools->maps.oneBucket)
                        : _vexaHash_Create(1);
  if (level->children == nullptr) {
    give(levelPool(list), level);
    return nullptr;
  }
  return level;
}

void freeLevel(vexaSublist* list, Level* level) {
  _vexaHash_Destroy(level->children);
  give(levelPool(list), level);
}

// The node's element: length byte, characters, NUL.
Element elementOf(const Node* node) {
  return Element(reinterpret_cast<const uint8_t*>(node->text) - 1);
}

uint32_t keyLength(const Node* node) { return elementOf(node).lengthByte() - 1; }

Node* makeNode(vexaSublist* list, Element element, Node* parent) {
  auto* node = take<Node>(nodePool(list));
  if (node == nullptr) return nullptr;
  uint32_t bytes = element.lengthByte();
  vexaPool* pool = textPool(list, bytes);
  auto* copy = static_cast<uint8_t*>(pool != nullptr ? _vexaPool_Get(pool) : std::malloc(bytes));
  if (copy == nullptr) {
    give(nodePool(list), node);
    return nullptr;
  }
  std::memcpy(copy, element.bytes(), bytes);
  node->text = reinterpret_cast<char*>(copy + 1);
  node->parent = parent;
  return node;
}

void freeNode(vexaSublist* list, Node* node) {
  uint8_t* copy = reinterpret_cast<uint8_t*>(node->text) - 1;
  give(textPool(list, copy[0]), copy);
  _vexaDpa_Destroy(node->items);
  give(nodePool(list), node);
}

vexaDpa* makeItems(vexaSublist* list) {
  if (list->pools == nullptr) return _vexaDpa_Create(1);
  return _vexaDpa_CreatePooled(1, list->pools->itemHeaders, list->pools->itemSlots);
}

// Removes one occurrence of the item from the node; the array goes when it
// becomes empty. False when the item is not there.
bool removeItem(vexaSublist* list, Node* node, const void* item) {
  if (node->items == nullptr || _vexaDpa_Remove(node->items, item) < 0) return false;
  --list->count;
  if (node->items->count == 0) node->items = _vexaDpa_Destroy(node->items);
  return true;
}

// ---- levels ------------------------------------------------------------------

Node* findChild(Level* level, Element element) {
  if (element.isStar()) return level->star;
  if (element.isTail()) return level->tail;
  return static_cast<Node*>(
      _vexaHash_Get(level->children, element.text(), element.lengthByte() - 1, 0));
}

bool attach(Level* level, Node* node) {
  if (!_vexaHash_Set(level->children, node->text, keyLength(node), 0, 0, node)) return false;
  Element element = elementOf(node);
  if (element.isStar()) level->star = node;
  if (element.isTail()) level->tail = node;
  return true;
}

void clearShortcut(Level* level, const Node* node) {
  if (level->star == node) level->star = nullptr;
  if (level->tail == node) level->tail = nullptr;
}

void detach(Level* level, Node* node) {
  _vexaHash_Set(level->children, node->text, keyLength(node), 0, 0, nullptr);
  clearShortcut(level, node);
}

Level* levelOf(const vexaSublist* list, const Node* node) {
  return node->parent != nullptr ? node->parent->childLevel : list->root;
}

// Frees a node that holds nothing, then every level and ancestor that holds
// nothing on the way up; the root level stays.
void prune(vexaSublist* list, Node* node) {
  while (node != nullptr && node->items == nullptr && node->childLevel == nullptr) {
    Level* level = levelOf(list, node);
    Node* parent = node->parent;
    detach(level, node);
    freeNode(list, node);
    if (level == list->root || _vexaHash_Count(level->children) != 0) return;
    freeLevel(list, level);
    parent->childLevel = nullptr;
    node = parent;
  }
}

// Frees a level with every node and level below it.
void freeTree(vexaSublist* list, Level* level) {
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(level->children, &iterator);
  const void* key;
  void* value;
  while (_vexaHash_Next(&iterator, &key, &value)) {
    auto* node = static_cast<Node*>(value);
    _vexaHash_RemoveCurrent(&iterator);
    if (node->childLevel != nullptr) freeTree(list, node->childLevel);
    freeNode(list, node);
  }
  freeLevel(list, level);
}

// The node stored under exactly this pattern, wildcards compared as text.
Node* findExact(const vexaSublist* list, const View& subject) {
  Level* level = list->root;
  Node* node = nullptr;
  for (Element element : subject) {
    if (level == nullptr) return nullptr;
    node = findChild(level, element);
    if (node == nullptr) return nullptr;
    level = node->childLevel;
  }
  return node;
}

// ---- queries -----------------------------------------------------------------

// Collects items into the result array; after a failure to grow it, keeps
// what it has.
class Collector {
 public:
  explicit Collector(vexaDpa* result) : result_(result) { result_->count = 0; }

  void add(const Node* node) {
    if (node == nullptr || node->items == nullptr || failed_) return;
    const vexaDpa* items = node->items;
    if (result_->capacity - result_->count >= items->count) {
      failed_ = !_vexaDpa_AddDpa(result_, items);
      return;
    }
    for (int32_t i = 0; i < items->count && !failed_; ++i) {
      failed_ = !_vexaDpa_Add(result_, items->items[i]);
    }
  }
  // Every node of the level and below, each before its descendants.
  void addAll(Level* level) {
    vexaHashIterator iterator;
    _vexaHash_IteratorInit(level->children, &iterator);
    const void* key;
    void* value;
    while (_vexaHash_Next(&iterator, &key, &value)) {
      auto* node = static_cast<const Node*>(value);
      add(node);
      if (node->childLevel != nullptr) addAll(node->childLevel);
    }
  }
  vexaDpa* result() const { return result_->count > 0 ? result_ : nullptr; }

 private:
  vexaDpa* result_;
  bool failed_ = false;
};

// Get: the patterns that can match `element` (position d of n) and the
// elements after it.
void matchWalk(Collector& out, Level* level, Element element, uint32_t d, uint32_t n) {
  while (d < n && !element.isWildcard()) {
    out.add(level->tail);  // ">" matches the rest, at least two elements
    Node* literal = findChild(level, element);
    Node* star = level->star;
    bool starGoesOn = star != nullptr && star->childLevel != nullptr;
    if (literal != nullptr && literal->childLevel != nullptr) {
      if (starGoesOn) matchWalk(out, star->childLevel, element.next(), d + 1, n);
      level = literal->childLevel;
    } else if (starGoesOn) {
      level = star->childLevel;
    } else {
      return;
    }
    element = element.next();
    ++d;
  }
  if (element.isTail()) {
    out.addAll(level);
    return;
  }
  if (element.isStar()) {
    vexaHashIterator iterator;
    _vexaHash_IteratorInit(level->children, &iterator);
    const void* key;
    void* value;
    while (_vexaHash_Next(&iterator, &key, &value)) {
      auto* child = static_cast<Node*>(value);
      if (d == n || child == level->tail) {
        out.add(child);
      } else if (child->childLevel != nullptr) {
        matchWalk(out, child->childLevel, element.next(), d + 1, n);
      }
    }
    return;
  }
  out.add(level->tail);
  out.add(findChild(level, element));
  out.add(level->star);
}

// GetNarrow: the patterns that cover `element` (position d of n) and the
// elements after it.
void coverWalk(Collector& out, Level* level, Element element, uint32_t d, uint32_t n) {
  while (level != nullptr) {
    out.add(level->tail);
    if (element.isTail()) return;
    if (Node* star = level->star) {
      if (d == n) {
        out.add(star);
      } else if (star->childLevel != nullptr) {
        coverWalk(out, star->childLevel, element.next(), d + 1, n);
      }
    }
    if (element.isStar()) return;
    Node* literal = findChild(level, element);
    if (literal == nullptr) return;
    if (d == n) {
      out.add(literal);
      return;
    }
    level = literal->childLevel;
    element = element.next();
    ++d;
  }
}

// ---- enumeration -------------------------------------------------------------

// The subject of the node being visited, grown and shrunk by one element as
// the enumeration goes down and up. Every path is a prefix of a subject that
// was checked on insert, so it never exceeds 255 bytes.
class PathSubject {
 public:
  PathSubject() { writeHeader(); }
  void push(Element element) {
    std::memcpy(bytes_ + total_, element.bytes(), element.lengthByte());
    total_ += element.lengthByte();
    ++count_;
    writeHeader();
  }
  void pop(Element element) {
    total_ -= element.lengthByte();
    --count_;
    writeHeader();
  }
  const void* bytes() const { return bytes_; }

 private:
  void writeHeader() {
    bytes_[0] = static_cast<uint8_t>(total_ >> 8);
    bytes_[1] = static_cast<uint8_t>(total_);
    bytes_[2] = static_cast<uint8_t>(count_);
  }
  uint8_t bytes_[VEXA_SUBJECT_BUFFER_SIZE];
  uint32_t total_ = vexa::subject::kHeaderSize;
  uint32_t count_ = 0;
};

struct Enumeration {
  vexaSublist* list;
  vexaSublistCallback callback;
  void* closure;
  PathSubject subject;
};

void enumerateLevel(Enumeration& run, Level* level) {
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(level->children, &iterator);
  const void* key;
  void* value;
  while (_vexaHash_Next(&iterator, &key, &value)) {
    auto* child = static_cast<Node*>(value);
    Element element = elementOf(child);
    run.subject.push(element);
    if (child->items != nullptr) {
      void* item = run.callback(run.subject.bytes(), child->items, run.closure);
      if (item != nullptr) removeItem(run.list, child, item);
    }
    if (child->childLevel != nullptr) {
      enumerateLevel(run, child->childLevel);
      if (_vexaHash_Count(child->childLevel->children) == 0) {
        freeLevel(run.list, child->childLevel);
        child->childLevel = nullptr;
      }
    }
    run.subject.pop(element);
    if (child->items == nullptr && child->childLevel == nullptr) {
      _vexaHash_RemoveCurrent(&iterator);
      clearShortcut(level, child);
      freeNode(run.list, child);
    }
  }
}

// ---- creation ----------------------------------------------------------------

vexaSublist* createList(vexaSublistPoolSet* pools, bool ownsPools) {
  auto* list = static_cast<vexaSublist*>(std::calloc(1, sizeof(vexaSublist)));
  if (list == nullptr) return nullptr;
  list->pools = pools;
  list->ownsPools = ownsPools;
  list->root = makeLevel(list);
  list->result = _vexaDpa_Create(4);
  if (list->root == nullptr || list->result == nullptr) return _vexaSublist_Destroy(list);
  return list;
}

vexaPool* makePool(uint32_t chunkSize, int32_t linkOffset) {
  return _vexaPool_Create(vexa::sublist::kChunksPerBlock, chunkSize, linkOffset, nullptr, nullptr,
                          vexa::sublist::kMinimumBlocks, vexa::sublist::kRefreshCount);
}

int insert(vexaSublist* list, const void* subject, void* item, Node** out) {
  if (list == nullptr || item == nullptr) return 0;
  auto view = View::of(subject);
  if (!view || view->empty()) return 0;
  Level* level = list->root;
  Node* node = nullptr;
  // On failure the nodes made so far hold nothing: prune them again.
  auto fail = [&] {
    prune(list, node);
    return 0;
  };
  for (Element element : *view) {
    if (level == nullptr) {  // no stored pattern went beyond the previous element yet
      level = makeLevel(list);
      if (level == nullptr) return fail();
      node->childLevel = level;
    }
    Node* child = findChild(level, element);
    if (child == nullptr) {
      child = makeNode(list, element, node);
      if (child == nullptr) return fail();
      if (!attach(level, child)) {
        freeNode(list, child);
        return fail();
      }
    }
    node = child;
    level = node->childLevel;
  }
  if (node->items == nullptr) node->items = makeItems(list);
  if (node->items == nullptr) return fail();
  if (!_vexaDpa_Add(node->items, item)) {
    if (node->items->count == 0) node->items = _vexaDpa_Destroy(node->items);
    return fail();
  }
  ++list->count;
  if (out != nullptr) *out = node;
  return 1;
}

void measure(Level* level, vexa::sublist::Shape& shape) {
  ++shape.levels;
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(level->children, &iterator);
  const void* key;
  void* value;
  while (_vexaHash_Next(&iterator, &key, &value)) {
    ++shape.nodes;
    auto* node = static_cast<Node*>(value);
    if (node->childLevel != nullptr) measure(node->childLevel, shape);
  }
}

}  // namespace

vexa::sublist::Shape vexa::sublist::shapeOf(const vexaSublist* list) {
  Shape shape{0, 0};
  if (list != nullptr && list->root != nullptr) measure(list->root, shape);
  return shape;
}

int64_t vexa::sublist::chunksInUse(vexaSublistPoolSet* pools) {
  if (pools == nullptr) return 0;
  vexaPool* all[] = {pools->levels,   pools->nodes,          pools->maps.header, pools->maps.entry,
                     pools->maps.key, pools->maps.oneBucket, pools->itemHeaders, pools->itemSlots};
  int64_t inUse = 0;
  for (vexaPool* pool : all) {
    uint32_t capacity = 0, available = 0;
    _vexaPool_GetStats(pool, &capacity, &available);
    inUse += int64_t{capacity} - available;
  }
  return inUse;
}

extern "C" {

vexaSublist* _vexaSublist_Create(void) { return createList(nullptr, false); }

vexaSublist* _vexaSublist_CreatePooled(void) {
  vexaSublistPoolSet* pools = _vexaSublist_CreatePoolSet();
  if (pools == nullptr) return nullptr;
  vexaSublist* list = createList(pools, true);
  if (list == nullptr) _vexaSublist_DestroyPoolSet(pools);
  return list;
}

vexaSublistPoolSet* _vexaSublist_CreatePoolSet(void) {
  auto* pools = static_cast<vexaSublistPoolSet*>(std::calloc(1, sizeof(vexaSublistPoolSet)));
  if (pools == nullptr) return nullptr;
  pools->levels = makePool(sizeof(Level), offsetof(Level, poolLink));
  pools->nodes = makePool(sizeof(Node), offsetof(Node, poolLink));
  pools->itemHeaders = makePool(sizeof(vexaDpa) + sizeof(void*), sizeof(vexaDpa));
  pools->itemSlots = makePool(2 * sizeof(void*), sizeof(void*));
  bool made = pools->levels != nullptr && pools->nodes != nullptr &&
              pools->itemHeaders != nullptr && pools->itemSlots != nullptr &&
              _vexaHash_CreatePools(&pools->maps, vexa::sublist::kTextChunkSize) == VEXA_SUCCESS;
  if (!made) {
    _vexaSublist_DestroyPoolSet(pools);
    return nullptr;
  }
  return pools;
}

vexaSublist* _vexaSublist_CreateWithPools(vexaSublistPoolSet* pools) {
  if (pools == nullptr) return nullptr;
  return createList(pools, false);
}

void _vexaSublist_DestroyPoolSet(vexaSublistPoolSet* pools) {
  if (pools == nullptr) return;
  _vexaPool_Destroy(pools->levels);
  _vexaPool_Destroy(pools->nodes);
  _vexaHash_DestroyPools(&pools->maps);
  _vexaPool_Destroy(pools->itemHeaders);
  _vexaPool_Destroy(pools->itemSlots);
  std::free(pools);
}

vexaSublist* _vexaSublist_Destroy(vexaSublist* list) {
  if (list == nullptr) return nullptr;
  if (list->root != nullptr) freeTree(list, list->root);
  _vexaDpa_Destroy(list->result);
  if (list->ownsPools) _vexaSublist_DestroyPoolSet(list->pools);
  std::free(list);
  return nullptr;
}

int _vexaSublist_Insert(vexaSublist* list, const void* subject, void* item) {
  return insert(list, subject, item, nullptr);
}

int _vexaSublist_InsertEx(vexaSublist* list, const void* subject, void* item,
                          vexaSublistNode** node) {
  return insert(list, subject, item, node);
}

int32_t _vexaSublist_NodeCount(const vexaSublistNode* node) {
  return node != nullptr && node->items != nullptr ? node->items->count : 0;
}

int _vexaSublist_NodeSubject(const vexaSublistNode* node, void* subject, int32_t size) {
  if (node == nullptr || subject == nullptr) return 0;
  const Node* chain[vexa::subject::kMaxElements + 1];
  uint32_t depth = 0;
  for (const Node* at = node; at != nullptr; at = at->parent) {
    if (depth == sizeof chain / sizeof chain[0]) return 0;
    chain[depth++] = at;
  }
  vexa::subject::Writer writer(subject, vexa::subject::limitBelow(size));
  while (depth > 0) {
    if (!writer.append(elementOf(chain[--depth]))) return 0;
  }
  return writer.finish() != 0 ? 1 : 0;
}

int32_t _vexaSublist_RemoveEx(vexaSublist* list, const void* subject, void* item, int32_t* left) {
  if (left != nullptr) *left = 0;
  if (list == nullptr) return 0;
  auto view = View::of(subject);
  if (!view || view->empty()) return 0;
  Node* node = findExact(list, *view);
  if (node == nullptr || node->items == nullptr) return 0;
  int32_t removed = 0;
  if (item != nullptr) {
    removed = removeItem(list, node, item) ? 1 : 0;
  } else {
    removed = node->items->count;
    list->count -= removed;
    node->items = _vexaDpa_Destroy(node->items);
  }
  if (left != nullptr) *left = _vexaSublist_NodeCount(node);
  prune(list, node);
  return removed;
}

int32_t _vexaSublist_Remove(vexaSublist* list, const void* subject, void* item) {
  return _vexaSublist_RemoveEx(list, subject, item, nullptr);
}

vexaDpa* _vexaSublist_Get(vexaSublist* list, const void* subject) {
  if (list == nullptr) return nullptr;
  Collector out(list->result);
  auto view = View::of(subject);
  if (!view || view->empty()) return nullptr;
  matchWalk(out, list->root, view->first(), 1, view->count());
  return out.result();
}

vexaDpa* _vexaSublist_GetNarrow(vexaSublist* list, const void* subject) {
  if (list == nullptr) return nullptr;
  Collector out(list->result);
  auto view = View::of(subject);
  if (!view || view->empty()) return nullptr;
  coverWalk(out, list->root, view->first(), 1, view->count());
  return out.result();
}

vexaDpa* _vexaSublist_GetLiteral(vexaSublist* list, const void* subject) {
  if (list == nullptr) return nullptr;
  auto view = View::of(subject);
  if (!view || view->empty()) return nullptr;
  Node* node = findExact(list, *view);
  return node != nullptr ? node->items : nullptr;
}

vexaDpa* _vexaSublist_All(vexaSublist* list) {
  if (list == nullptr) return nullptr;
  Collector out(list->result);
  out.addAll(list->root);
  return out.result();
}

int32_t _vexaSublist_Count(const vexaSublist* list) { return list != nullptr ? list->count : 0; }

int _vexaSublist_Enumerate(vexaSublist* list, vexaSublistCallback callback, void* closure) {
  if (list == nullptr || callback == nullptr) return 0;
  Enumeration run{list, callback, closure, {}};
  enumerateLevel(run, list->root);
  return 0;
}

}  // extern "C"
