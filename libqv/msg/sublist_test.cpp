// The subject tree: the result orders that are fixed, wildcard subjects,
// covering queries, exact lookups, pruning, duplicates, enumeration and
// node subjects, on plain and pooled sublists; and a randomised comparison
// of the queries against a linear matcher over the binary-subject tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sublist_internal.h"
#include "vexa_internal.h"

namespace {

// The encoded bytes sit inside the object, so get() is good only while the Subject lives. A
// temporary is enough within one call, as in the helpers below; a subject used over several
// statements needs a name, as ps and ss in the randomised test.
struct Subject {
  uint8_t bytes[VEXA_SUBJECT_BUFFER_SIZE];
  const void* get() const { return bytes; }
};

// A failed encoding is recorded with the offending text but does not stop the test: gtest's ASSERT
// macros need a void function, and this one returns a value.
Subject subject(const std::string& text) {
  Subject s;
  EXPECT_GT(_vexaSubject_InitFromString(s.bytes, sizeof s.bytes, text.c_str()), 0) << text;
  return s;
}

// A null result becomes "<invalid>", since building a std::string from a null pointer is
// undefined; a bad subject then shows up as a plain mismatch.
std::string text(const void* binary) {
  char buffer[VEXA_SUBJECT_BUFFER_SIZE];
  const char* result = _vexaSubject_ToString(buffer, sizeof buffer, binary);
  return result != nullptr ? result : "<invalid>";
}

// Items are distinct addresses that the tree never follows.
char itemStore[64];
// The number is the offset into itemStore, and number() gets it back by subtraction, so n must
// stay within 0 to 63. Even item(0) is a real address and never the null that means "no item".
void* item(int n) { return &itemStore[n]; }
int number(const void* p) { return static_cast<int>(static_cast<const char*>(p) - itemStore); }

// The item numbers of a result, in its order; empty for none.
std::vector<int> numbers(const vexaDpa* array) {
  std::vector<int> out;
  if (array == nullptr) return out;
  for (int32_t i = 0; i < array->count; ++i) out.push_back(number(array->items[i]));
  return out;
}

// Takes a copy, so the caller's order is untouched. Duplicates stay in, so an item returned twice
// still differs from one returned once.
std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The ways to create a sublist. Only with kSharedPools does the fixture itself hold the pool set
// and have to destroy it.
enum class Kind { kPlain, kPooled, kSharedPools };

// Each TEST_P body runs once per Kind, on a new and empty list. Expectations must therefore hold
// whatever the nodes are allocated from, result order included.
class SublistTest : public ::testing::TestWithParam<Kind> {
 protected:
  // pools_ stays null except for kSharedPools. A failed ASSERT here makes gtest skip the test
  // body, though TearDown still runs.
  void SetUp() override {
    switch (GetParam()) {
      case Kind::kPlain:
        list_ = _vexaSublist_Create();
        break;
      case Kind::kPooled:
        list_ = _vexaSublist_CreatePooled();
        break;
      case Kind::kSharedPools:
        pools_ = _vexaSublist_CreatePoolSet();
        ASSERT_NE(pools_, nullptr);
        list_ = _vexaSublist_CreateWithPools(pools_);
        break;
    }
    ASSERT_NE(list_, nullptr);
  }
  // The list goes first, because with kSharedPools its pieces belong to the pool set that is
  // destroyed after it.
  void TearDown() override {
    EXPECT_EQ(_vexaSublist_Destroy(list_), nullptr);
    _vexaSublist_DestroyPoolSet(pools_);
  }

  // A failed ASSERT leaves only this helper, not the calling test, so later failures in the same
  // test may just follow from the first one; the pattern in the message tells which insert it was.
  void insert(const std::string& pattern, int n) {
    ASSERT_EQ(_vexaSublist_Insert(list_, subject(pattern).get(), item(n)), 1) << pattern;
  }
  // Copies the numbers out at once, because the returned array is shared and the next query
  // refills it. That is what lets a test compare the results of two queries in one expression.
  std::vector<int> get(const std::string& s) {
    return numbers(_vexaSublist_Get(list_, subject(s).get()));
  }
  std::vector<int> narrow(const std::string& s) {
    return numbers(_vexaSublist_GetNarrow(list_, subject(s).get()));
  }
  // With null for `it`, every item stored under exactly this pattern goes; otherwise one matching
  // entry does. The result is the number removed.
  int32_t remove(const std::string& pattern, void* it) {
    return _vexaSublist_Remove(list_, subject(pattern).get(), it);
  }
  vexa::sublist::Shape shape() const { return vexa::sublist::shapeOf(list_); }

  vexaSublist* list_ = nullptr;
  vexaSublistPoolSet* pools_ = nullptr;
};

// The returned strings become test name suffixes, so they must be unique and alphanumeric. The
// default branch serves kSharedPools and gives every path a return value.
INSTANTIATE_TEST_SUITE_P(Kinds, SublistTest,
                         ::testing::Values(Kind::kPlain, Kind::kPooled, Kind::kSharedPools),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           switch (info.param) {
                             case Kind::kPlain:
                               return "Plain";
                             case Kind::kPooled:
                               return "Pooled";
                             default:
                               return "SharedPools";
                           }
                         });

TEST_P(SublistTest, LiteralSubjectResultOrder) {
  insert("a.b", 1);
  insert("a.*", 2);
  insert("a.>", 3);
  insert(">", 4);
  // ">" first, then a.>, then the literal node before the "*" node.
  EXPECT_EQ(get("a.b"), (std::vector<int>{4, 3, 1, 2}));
  // Level by level: the ">" items, then the "*" branch, then the literal one.
  insert("*.b", 5);
  insert("*.>", 6);
  // Traced: 4 from the root ">"; then the "*" branch with its ">" item 6 before its "b" item 5;
  // then the "a" branch with 3, 1 and 2. At the last element the literal node comes before "*",
  // while on the way down the "*" branch comes before the literal one.
  EXPECT_EQ(get("a.b"), (std::vector<int>{4, 6, 5, 3, 1, 2}));
  EXPECT_EQ(_vexaSublist_Count(list_), 6);
}

TEST_P(SublistTest, GetOfLiteralSubjects) {
  struct Case {
    std::vector<std::pair<const char*, int>> patterns;
    const char* subject;
    std::vector<int> items;  // as a set
  };
  // The expected items are written in ascending order, as only the actual result gets sorted. "*"
  // stands for exactly one element, so "a.*" misses a.b.c and "*" misses a.b.
  const Case cases[] = {
      {{{"a.>", 1}, {"*.b.c", 2}}, "a.b.c", {1, 2}},
      {{{"a.*", 1}}, "a.b.c", {}},
      {{{"a", 1}, {"*.b", 2}}, "a.b", {2}},  // the literal node leads nowhere
      {{{"*", 1}, {"a.b", 2}}, "a.b", {2}},
      {{{">", 1}, {"a", 2}, {"b", 3}}, "a", {1, 2}},
      {{{"a.b.c.d", 1}, {"a.*.c.>", 2}, {"*.*.*.*", 3}}, "a.b.c.d", {1, 2, 3}},
      {{{"a*", 1}, {"*.*", 2}}, "a*", {1}},  // "a*" is an ordinary element
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    for (auto& [pattern, n] : c.patterns) insert(pattern, n);
    EXPECT_EQ(sorted(get(c.subject)), c.items);
    // Each case takes out what it put in, so the next one starts from an empty list; a leftover
    // pattern would turn up in later results.
    for (auto& [pattern, n] : c.patterns) EXPECT_EQ(remove(pattern, item(n)), 1);
    EXPECT_EQ(_vexaSublist_Count(list_), 0);
  }
}

TEST_P(SublistTest, GetOfWildcardSubjects) {
  insert("a.b", 1);
  insert("a.*", 2);
  insert("a.>", 3);
  insert("a.c", 4);
  insert("a.b.c", 5);
  insert(">", 6);
  insert("b", 7);
  insert("*.x.y", 8);
  struct Case {
    const char* subject;
    std::vector<int> items;
  };
  // A pattern is returned when some subject fits both it and the query. For "a.>", item 8 (*.x.y)
  // counts because a.x.y fits both, while 7 (b) does not. For "*.*.c", item 8 drops out because y
  // is not c.
  const Case cases[] = {
      {"a.*", {1, 2, 3, 4, 6}},
      {"a.>", {1, 2, 3, 4, 5, 6, 8}},
      {">", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"*", {6, 7}},
      {"*.*", {1, 2, 3, 4, 6}},
      {"*.*.c", {3, 5, 6}},
      {"*.x.*", {3, 6, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(sorted(get(c.subject)), c.items);
  }
}

TEST_P(SublistTest, GetNarrowFindsCoveringPatterns) {
  insert("a.*", 1);
  insert("a.>", 2);
  insert("*.*", 3);
  insert(">", 4);
  insert("a.b", 5);
  insert("*.>", 6);
  insert("a", 7);
  struct Case {
    const char* subject;
    std::vector<int> items;
  };
  // Here a pattern must cover everything the query can stand for. "a.>" leaves out item 1, as a.*
  // does not cover a.b.c, and "*" leaves out item 7, as "a" is only one of its subjects. "a" finds
  // neither a.> nor *.>, since ">" needs at least one element.
  const Case cases[] = {
      {"a.*", {1, 2, 3, 4, 6}},
      {"a.b", {1, 2, 3, 4, 5, 6}},
      {"a.>", {2, 4, 6}},
      {">", {4}},
      {"a", {4, 7}},
      {"*", {4}},
      {"b.c.d", {4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(sorted(narrow(c.subject)), c.items);
  }
  // Without wildcards the query stands for a single subject, so overlapping and covering are the
  // same and both queries must agree.
  EXPECT_EQ(sorted(narrow("a.b")), sorted(get("a.b")));
}

TEST_P(SublistTest, NothingMatchedGivesNone) {
  EXPECT_EQ(_vexaSublist_Get(list_, subject("a").get()), nullptr);
  EXPECT_EQ(_vexaSublist_GetNarrow(list_, subject("a").get()), nullptr);
  EXPECT_EQ(_vexaSublist_All(list_), nullptr);
  insert("a.b", 1);
  // The node for "a" exists as the way to a.b, but it holds no items, so it must count as no
  // match.
  EXPECT_EQ(_vexaSublist_Get(list_, subject("a").get()), nullptr);
  EXPECT_EQ(_vexaSublist_Get(list_, subject("a.c").get()), nullptr);
  // a.b overlaps a.* but does not cover it, so the narrow query finds nothing where Get would
  // return item 1.
  EXPECT_EQ(_vexaSublist_GetNarrow(list_, subject("a.*").get()), nullptr);
  EXPECT_EQ(_vexaSublist_GetLiteral(list_, subject("a").get()), nullptr);
  uint8_t empty[3];
  _vexaSubject_Init(empty, sizeof empty);
  EXPECT_EQ(_vexaSublist_Get(list_, empty), nullptr);
  EXPECT_EQ(_vexaSublist_GetNarrow(list_, empty), nullptr);
  EXPECT_EQ(_vexaSublist_GetLiteral(list_, empty), nullptr);
  // After a query that matched nothing the result array is empty, not stale.
  ASSERT_NE(_vexaSublist_Get(list_, subject("a.b").get()), nullptr);
  // The query before this one filled the shared array with item 1; a null here shows that its
  // content does not leak into the next result.
  EXPECT_EQ(_vexaSublist_Get(list_, subject("x").get()), nullptr);
  EXPECT_EQ(numbers(_vexaSublist_All(list_)), std::vector<int>{1});
}

TEST_P(SublistTest, RefusedInserts) {
  uint8_t empty[3];
  _vexaSubject_Init(empty, sizeof empty);
  EXPECT_EQ(_vexaSublist_Insert(list_, empty, item(1)), 0) << "no element";
  EXPECT_EQ(_vexaSublist_Insert(list_, subject("a").get(), nullptr), 0) << "no item";
  EXPECT_EQ(_vexaSublist_Insert(list_, nullptr, item(1)), 0);
  EXPECT_EQ(_vexaSublist_Insert(nullptr, subject("a").get(), item(1)), 0);
  // The same malformed bytes go to insert, get and remove, and each has to turn them down without
  // changing the tree.
  const uint8_t malformed[] = {0x00, 0x06, 0x02, 0x03, 'a', 0x00};
  EXPECT_EQ(_vexaSublist_Insert(list_, malformed, item(1)), 0);
  EXPECT_EQ(_vexaSublist_Get(list_, malformed), nullptr);
  EXPECT_EQ(_vexaSublist_Remove(list_, malformed, nullptr), 0);
  EXPECT_EQ(_vexaSublist_Count(list_), 0);
  EXPECT_EQ(shape().nodes, 0) << "a refused insert leaves no node behind";
}

TEST_P(SublistTest, DuplicatesCountAndReturnTwice) {
  insert("a.b", 1);
  insert("a.b", 1);
  insert("a.*", 1);
  EXPECT_EQ(_vexaSublist_Count(list_), 3);
  // Two entries come from a.b and one from a.*; results are not made unique, either within a node
  // or across nodes.
  EXPECT_EQ(get("a.b"), (std::vector<int>{1, 1, 1}));
  // Starts at -1, which no count can be, so the check on it proves that the call wrote it.
  int32_t left = -1;
  EXPECT_EQ(_vexaSublist_RemoveEx(list_, subject("a.b").get(), item(1), &left), 1);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(get("a.b"), (std::vector<int>{1, 1}));
}

TEST_P(SublistTest, RemoveCounts) {
  insert("a.b", 1);
  insert("a.b", 2);
  insert("a.b", 3);
  insert("a.*", 4);
  int32_t left = -1;
  EXPECT_EQ(_vexaSublist_RemoveEx(list_, subject("a.b").get(), item(9), &left), 0) << "not there";
  // The number left is reported even when nothing was removed.
  EXPECT_EQ(left, 3);
  EXPECT_EQ(remove("a.c", nullptr), 0) << "never stored";
  EXPECT_EQ(remove("a.b.c", nullptr), 0);
  EXPECT_EQ(remove("a", nullptr), 0) << "a node without items";
  // Wildcards are compared as text: removing a.* does not touch a.b.
  EXPECT_EQ(remove("a.*", nullptr), 1);
  EXPECT_EQ(_vexaSublist_Count(list_), 3);
  EXPECT_EQ(_vexaSublist_RemoveEx(list_, subject("a.b").get(), nullptr, &left), 3);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(_vexaSublist_Count(list_), 0);
  EXPECT_EQ(remove("a.b", nullptr), 0);
}

TEST_P(SublistTest, RemovePrunesEmptyNodes) {
  insert("a.b.c", 1);
  // One node per element and one level below another: a, b and c.
  EXPECT_EQ(shape().nodes, 3);
  EXPECT_EQ(shape().levels, 3);
  EXPECT_EQ(remove("a.b.c", item(1)), 1);
  EXPECT_EQ(shape().nodes, 0) << "c, b and a are gone";
  EXPECT_EQ(shape().levels, 1) << "the root level stays";

  insert("a.b.c", 1);
  insert("a.b", 2);
  EXPECT_EQ(remove("a.b.c", item(1)), 1);
  // a.b now holds item 2, so pruning climbs from c and stops at b; a stays because it leads to b.
  EXPECT_EQ(shape().nodes, 2) << "only c is gone";
  EXPECT_EQ(shape().levels, 2);
  EXPECT_EQ(get("a.b"), std::vector<int>{2});

  insert("a.b.*", 3);
  insert("a.b.>", 4);
  EXPECT_EQ(remove("a.b.*", nullptr), 1);
  // Only a.b.> can match a.b.x once a.b.* is gone, so this fails if removing the "*" node disturbs
  // its ">" sibling.
  EXPECT_EQ(get("a.b.x"), std::vector<int>{4}) << "the \">\" shortcut survives";
  EXPECT_EQ(remove("a.b.>", nullptr), 1);
  EXPECT_EQ(get("a.b.x"), std::vector<int>{});
  EXPECT_EQ(shape().nodes, 2);

  // A sibling keeps the shared part of the path.
  insert("a.x.y", 5);
  // Before this there are four nodes: a, b, x and y. Only b goes, since a still leads to x.
  EXPECT_EQ(remove("a.b", item(2)), 1);
  EXPECT_EQ(shape().nodes, 3);  // a, x, y
  EXPECT_EQ(remove("a.x.y", item(5)), 1);
  EXPECT_EQ(shape().nodes, 0);
}

TEST_P(SublistTest, GetLiteralIsTheNodesOwnArray) {
  insert("a.*", 1);
  insert("a.*", 2);
  insert("a.b", 3);
  vexaDpa* star = _vexaSublist_GetLiteral(list_, subject("a.*").get());
  EXPECT_EQ(sorted(numbers(star)), (std::vector<int>{1, 2}));
  EXPECT_EQ(numbers(_vexaSublist_GetLiteral(list_, subject("a.b").get())), std::vector<int>{3});
  EXPECT_EQ(_vexaSublist_GetLiteral(list_, subject("a.c").get()), nullptr);
  insert("a.*", 4);
  // star is read again without a new lookup: the pointer stays good across an insert, and the
  // count is now items 1, 2 and 4.
  EXPECT_EQ(star->count, 3) << "changes with every insert under that subject";
  // The shared result array is a different one, reused across queries.
  vexaDpa* first = _vexaSublist_Get(list_, subject("a.b").get());
  EXPECT_NE(first, star);
  // All fills the same array as Get, so a result has to be used or copied before the next query on
  // that list.
  EXPECT_EQ(_vexaSublist_All(list_), first);
}

TEST_P(SublistTest, NodesAndTheirSubjects) {
  vexaSublistNode* node = nullptr;
  const std::string longElement(40, 'q');  // longer than a pooled text chunk
  const std::string pattern = "a." + longElement + ".*.>";
  ASSERT_EQ(_vexaSublist_InsertEx(list_, subject(pattern).get(), item(1), &node), 1);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(_vexaSublist_NodeCount(node), 1);
  vexaSublistNode* again = nullptr;
  ASSERT_EQ(_vexaSublist_InsertEx(list_, subject(pattern).get(), item(2), &again), 1);
  // Inserting under a subject already in the tree reuses its node and adds to its items.
  EXPECT_EQ(again, node);
  EXPECT_EQ(_vexaSublist_NodeCount(node), 2);
  EXPECT_EQ(_vexaSublist_NodeCount(nullptr), 0);

  uint8_t out[VEXA_SUBJECT_BUFFER_SIZE];
  ASSERT_EQ(_vexaSublist_NodeSubject(node, out, sizeof out), 1);
  EXPECT_EQ(text(out), pattern);
  // Like an append, the subject must stay below the buffer size.
  uint32_t total = _vexaSubject_TotalLength(out);
  EXPECT_EQ(_vexaSublist_NodeSubject(node, out, static_cast<int32_t>(total) + 1), 1);
  EXPECT_EQ(_vexaSublist_NodeSubject(node, out, static_cast<int32_t>(total)), 0);
  EXPECT_EQ(_vexaSublist_NodeSubject(nullptr, out, sizeof out), 0);
}

TEST_P(SublistTest, EnumerateVisitsAndRemoves) {
  insert("a", 1);
  insert("a.b", 2);
  insert("a.b", 3);
  insert("x.*.>", 4);
  struct Visit {
    std::vector<std::pair<std::string, std::vector<int>>> seen;
    // -1 matches no item number, so the first pass removes nothing.
    int removeFrom = -1;  // item to hand back
  } visit;
  // Captures nothing, so that it converts to a plain function pointer; its state travels through
  // closure. Returning an item asks for its removal from the visited node, and null keeps them
  // all.
  auto callback = [](const void* s, vexaDpa* items, void* closure) -> void* {
    auto* v = static_cast<Visit*>(closure);
    std::vector<int> got = sorted(numbers(items));
    v->seen.emplace_back(text(s), got);
    for (int n : got) {
      if (n == v->removeFrom) return item(n);
    }
    return nullptr;
  };
  EXPECT_EQ(_vexaSublist_Enumerate(list_, callback, &visit), 0);
  // The order of visits is not part of what is tested, so both sides are compared sorted by
  // subject.
  std::sort(visit.seen.begin(), visit.seen.end());
  using Seen = std::vector<std::pair<std::string, std::vector<int>>>;
  EXPECT_EQ(visit.seen, (Seen{{"a", {1}}, {"a.b", {2, 3}}, {"x.*.>", {4}}}));

  // Handing back an item removes it; emptied nodes are pruned.
  visit.seen.clear();
  visit.removeFrom = 4;
  _vexaSublist_Enumerate(list_, callback, &visit);
  EXPECT_EQ(_vexaSublist_Count(list_), 3);
  EXPECT_EQ(shape().nodes, 2) << "x, * and > are gone";
  visit.seen.clear();
  visit.removeFrom = 1;
  _vexaSublist_Enumerate(list_, callback, &visit);
  EXPECT_EQ(shape().nodes, 2) << "a still leads to a.b";
  EXPECT_EQ(numbers(_vexaSublist_GetLiteral(list_, subject("a").get())), std::vector<int>{});
  visit.seen.clear();
  _vexaSublist_Enumerate(list_, callback, &visit);
  std::sort(visit.seen.begin(), visit.seen.end());
  // "a" is still in the tree as the way to a.b, but a node without items gets no visit.
  EXPECT_EQ(visit.seen, (Seen{{"a.b", {2, 3}}}));
}

TEST_P(SublistTest, AllReturnsEveryItem) {
  insert("a", 1);
  insert("a.b", 2);
  insert("*.>", 3);
  insert(">", 4);
  std::vector<int> all = numbers(_vexaSublist_All(list_));
  EXPECT_EQ(sorted(all), (std::vector<int>{1, 2, 3, 4}));
  // Each node before its descendants.
  EXPECT_LT(std::find(all.begin(), all.end(), 1), std::find(all.begin(), all.end(), 2));
}

TEST(SublistPools, SharedPoolSetOutlivesItsSublists) {
  vexaSublistPoolSet* pools = _vexaSublist_CreatePoolSet();
  ASSERT_NE(pools, nullptr);
  vexaSublist* one = _vexaSublist_CreateWithPools(pools);
  vexaSublist* two = _vexaSublist_CreateWithPools(pools);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // i % 37 makes many subjects share their first element, while the second element keeps all 500
  // distinct. Odd i go to one and even i to two, so n0.m0 is in two and must survive the
  // destruction of one. i % 60 + 1 stays inside itemStore.
  for (int i = 0; i < 500; ++i) {
    std::string s = "n" + std::to_string(i % 37) + ".m" + std::to_string(i);
    ASSERT_EQ(_vexaSublist_Insert(i % 2 ? one : two, subject(s).get(), item(i % 60 + 1)), 1);
  }
  EXPECT_EQ(_vexaSublist_Count(one) + _vexaSublist_Count(two), 500);
  _vexaSublist_Destroy(one);
  EXPECT_NE(_vexaSublist_Get(two, subject("n0.m0").get()), nullptr);
  _vexaSublist_Destroy(two);
  // Has to be read before the pool set is destroyed, as the count comes from its pools.
  EXPECT_EQ(vexa::sublist::chunksInUse(pools), 0) << "every piece went back";
  _vexaSublist_DestroyPoolSet(pools);
  EXPECT_EQ(_vexaSublist_CreateWithPools(nullptr), nullptr);
  EXPECT_EQ(_vexaSublist_Destroy(nullptr), nullptr);
  _vexaSublist_DestroyPoolSet(nullptr);
}

TEST(SublistPools, PruningGivesEveryPieceBack) {
  vexaSublistPoolSet* pools = _vexaSublist_CreatePoolSet();
  ASSERT_NE(pools, nullptr);
  vexaSublist* list = _vexaSublist_CreateWithPools(pools);
  ASSERT_NE(list, nullptr);
  // The root level; every pattern shares the first element, so the root map
  // keeps its one bucket.
  const int64_t empty = vexa::sublist::chunksInUse(pools);
  const std::string longText(40, 'q');  // its text from the heap
  const char* patterns[] = {"a.b.c", "a.b.d", "a.b.*", "a.b.>", "a.b.c.d.e"};
  for (const char* p : patterns) {
    ASSERT_EQ(_vexaSublist_Insert(list, subject("a." + longText + "." + p).get(), item(1)), 1);
    ASSERT_EQ(_vexaSublist_Insert(list, subject(p).get(), item(2)), 1);
    ASSERT_EQ(_vexaSublist_Insert(list, subject(p).get(), item(3)), 1);  // grows the item array
  }
  EXPECT_GT(vexa::sublist::chunksInUse(pools), empty);
  // Removal runs in insertion order, so shared paths shrink step by step: after a.b.c loses its
  // items, its node stays for a.b.c.d.e and goes only with that last pattern.
  for (const char* p : patterns) {
    EXPECT_EQ(_vexaSublist_Remove(list, subject("a." + longText + "." + p).get(), item(1)), 1);
    EXPECT_EQ(_vexaSublist_Remove(list, subject(p).get(), nullptr), 2);
  }
  // Back to the count taken before the first insert: the nodes, levels, texts and grown item
  // arrays have all returned their chunks while the list is still alive.
  EXPECT_EQ(vexa::sublist::chunksInUse(pools), empty);
  _vexaSublist_Destroy(list);
  EXPECT_EQ(vexa::sublist::chunksInUse(pools), 0);
  _vexaSublist_DestroyPoolSet(pools);
}

// ---- against a linear matcher -------------------------------------------------

// Random subjects over a small alphabet so that patterns overlap often.
class Generator {
 public:
  // The seed fixes the sequence, so a failing step can be repeated with the same standard library;
  // uniform_int_distribution may differ between libraries.
  explicit Generator(uint32_t seed) : random_(seed) {}

  // A pattern or subject: 1 to 4 elements, each "*" or a letter with some
  // odds, and ">" last with some odds.
  std::string next(int wildOdds) {
    int count = pick(1, 4);
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += '.';
      bool last = i == count - 1;
      // With wildOdds 30, a last element becomes ">" for rolls 0 to 14, "*" for 15 to 29 and a
      // letter from 30 on. Earlier elements become "*" for 0 to 29, as ">" is valid only at the
      // end.
      int roll = pick(0, 99);
      if (last && roll < wildOdds / 2) {
        out += '>';
      } else if (roll < wildOdds) {
        out += '*';
      } else {
        out += "abc"[pick(0, 2)];
      }
    }
    return out;
  }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  std::mt19937 random_;
};

// One entry per successful insert in the model the tree is checked against; equal entries are
// kept, just as the tree keeps duplicates.
struct Stored {
  Subject pattern;
  int item;
};

// The items of the stored patterns that pass `test`, sorted.
template <typename Test>
std::vector<int> linear(const std::vector<Stored>& stored, Test test) {
  std::vector<int> out;
  for (const Stored& s : stored) {
    if (test(s.pattern.get())) out.push_back(s.item);
  }
  return sorted(out);
}

TEST_P(SublistTest, QueriesAgreeWithTheLinearMatcher) {
  Generator random(20240611);
  std::vector<Stored> stored;
  int queries = 0;
  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE(step);
    // 0 to 3 insert, 4 and 5 remove, 6 to 9 query. Inserts outnumber removals, so the tree tends
    // to grow, and about 2400 of the 6000 steps are queries.
    int action = random.pick(0, 9);
    std::string p = random.next(30);
    Subject ps = subject(p);
    if (action < 4) {  // insert
      int n = random.pick(1, 8);
      ASSERT_EQ(_vexaSublist_Insert(list_, ps.get(), item(n)), 1);
      stored.push_back({ps, n});
    } else if (action < 6) {  // remove one item, or every item with none
      bool all = random.pick(0, 3) == 0;
      int n = random.pick(1, 8);
      int32_t expected = 0;
      // i moves on only when nothing was erased, because an erase shifts the next entry into its
      // place.
      for (size_t i = 0; i < stored.size();) {
        bool same = _vexaSubject_Compare(stored[i].pattern.get(), ps.get()) == 0;
        // Without `all`, expected == 0 limits the removal to one entry: with item 2 stored twice
        // under p, the first goes and the second stays, as in the tree.
        if (same && (all || (stored[i].item == n && expected == 0))) {
          stored.erase(stored.begin() + static_cast<ptrdiff_t>(i));
          ++expected;
        } else {
          ++i;
        }
      }
      ASSERT_EQ(_vexaSublist_Remove(list_, ps.get(), all ? nullptr : item(n)), expected) << p;
    } else {  // query with a subject that may hold wildcards
      // Action 9 asks with more wildcards than the others, so that broad queries are exercised as
      // well as mostly literal ones.
      std::string s = random.next(action == 9 ? 40 : 10);
      Subject ss = subject(s);
      ++queries;
      uint8_t scratch[VEXA_SUBJECT_BUFFER_SIZE];
      // Get must return exactly the patterns that intersect the query. The common subject written
      // to scratch is not used, only whether there is one.
      EXPECT_EQ(sorted(numbers(_vexaSublist_Get(list_, ss.get()))),
                linear(stored,
                       [&](const void* pattern) {
                         return _vexaSubject_Intersect(ss.get(), pattern, scratch,
                                                       sizeof scratch) == 1;
                       }))
          << "Get " << s;
      EXPECT_EQ(
          sorted(numbers(_vexaSublist_GetNarrow(list_, ss.get()))),
          linear(stored,
                 [&](const void* pattern) { return _vexaSubject_Matches(ss.get(), pattern); }))
          << "GetNarrow " << s;
      // Looks up p and not s, because p is drawn with the same odds as the inserted patterns and
      // so hits a stored one more often.
      EXPECT_EQ(
          sorted(numbers(_vexaSublist_GetLiteral(list_, ps.get()))),
          linear(stored,
                 [&](const void* pattern) { return _vexaSubject_Compare(pattern, ps.get()) == 0; }))
          << "GetLiteral " << p;
    }
    // An ASSERT, since once tree and model differ every later step would fail too.
    ASSERT_EQ(_vexaSublist_Count(list_), static_cast<int32_t>(stored.size()));
  }
  // Guards the test itself: a change to the odds that left few queries would otherwise pass
  // unnoticed.
  EXPECT_GT(queries, 1000);
  EXPECT_EQ(sorted(numbers(_vexaSublist_All(list_))),
            linear(stored, [](const void*) { return true; }));
  // Emptying the tree through enumeration leaves no node behind.
  auto takeAll = [](const void*, vexaDpa* items, void*) -> void* { return items->items[0]; };
  while (_vexaSublist_Count(list_) > 0) _vexaSublist_Enumerate(list_, takeAll, nullptr);
  // takeAll gives up one item per visited node, so a node with three items needs three passes; the
  // loop ends when the count reaches zero, and by then pruning must have removed every node.
  EXPECT_EQ(shape().nodes, 0);
}

}  // namespace
