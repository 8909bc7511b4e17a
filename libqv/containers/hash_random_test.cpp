// Every hash table against std::unordered_map: a fixed-seed run of
// thousands of inserts, lookups, removals, full iterations that remove
// while they go, and empties, checking contents and counts at every step.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vexa_internal.h"

namespace {

// Runs one random sequence of operations through the small Table interface and compares the
// answers with a std::unordered_map model. An adapter turns a number n into its table's own kind
// of key and back; the mapping must be reversible, because iterate reports numbers and
// runAgainstModel looks them up in the model. Adapters own their table and destroy it in the
// destructor, and the pooled tests depend on that, since the table must be gone before the pool
// counts are compared. With 700 keys and 30000 steps, the same keys are set, removed and set again
// many times.
constexpr uint32_t kKeySpace = 700;

// One table under test, keyed by small numbers that each adapter turns into
// its own kind of key; values are numbers too.
class Table {
 public:
  virtual ~Table() = default;
  // Stores the value; false when the table refused an existing key.
  virtual bool set(uint32_t n, int32_t v) = 0;
  // The number behind v counts only when the result is true.
  virtual bool get(uint32_t n, int32_t* v) = 0;
  // 1 removed, 0 was absent, -1 the table does not tell.
  virtual int remove(uint32_t n) = 0;
  // Compared with the model's size after each step, so a wrong count shows up even while lookups
  // still agree.
  virtual uint32_t count() = 0;
  // Visits every entry; removes the current one when visit returns true.
  virtual void iterate(const std::function<bool(uint32_t, int32_t)>& visit) = 0;
  // False when the table has no empty operation.
  virtual bool empty() { return false; }
  // Decides what runAgainstModel expects of set for a key that is present: true means success and
  // the new value, false means a refusal that keeps the old one.
  virtual bool replacesExisting() { return true; }
};

// The + 8 keeps the number 0 from becoming a null pointer, which _vexaHash_Set takes as a removal
// and _vexaHash_Get returns for a missing key. 0 becomes 8 and 5 becomes 48; the pointers are
// never dereferenced.
void* asPointer(int32_t v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v) * 8 + 8); }
// Undoes asPointer: 48 gives (48 - 8) / 8 = 5.
int32_t asNumber(void* p) { return static_cast<int32_t>((reinterpret_cast<intptr_t>(p) - 8) / 8); }

// Here an existing key is refused, so the model must keep its old value. The key is n itself.
class U32 : public Table {
 public:
  ~U32() override { _vexaU32Hash_Destroy(t_); }
  bool set(uint32_t n, int32_t v) override {
    vexaStatus status = _vexaU32Hash_Set(t_, n, asPointer(v));
    // 27 is the refusal of a key already present. Another nonzero status fails the test here
    // instead of passing as a refusal.
    EXPECT_TRUE(status == 0 || status == 27) << status;
    return status == 0;
  }
  bool get(uint32_t n, int32_t* v) override {
    void* p;
    if (_vexaU32Hash_Get(t_, n, &p) != 0) return false;
    *v = asNumber(p);
    return true;
  }
  // The comparison becomes 1 or 0, so this adapter's removals are checked against the model.
  int remove(uint32_t n) override { return _vexaU32Hash_Remove(t_, n, nullptr) == 0; }
  uint32_t count() override { return _vexaU32Hash_Count(t_); }
  // Key and value are copied to locals before visit runs, so the entry can go right afterwards
  // while the same iterator carries on.
  void iterate(const std::function<bool(uint32_t, int32_t)>& visit) override {
    vexaU32HashIterator it;
    _vexaU32Hash_IteratorInit(t_, &it);
    uint32_t key;
    void* p;
    while (_vexaU32Hash_Next(&it, &key, &p))
      if (visit(key, asNumber(p))) _vexaU32Hash_RemoveCurrent(&it);
  }
  bool replacesExisting() override { return false; }

 private:
  // One bucket to begin with, so the run passes through growth from the smallest size.
  vexaU32Hash* t_ = _vexaU32Hash_Create(1);
};

// Keys with high bits, so that keys equal in their low 32 bits collide.
class U64 : public Table {
 public:
  ~U64() override { _vexaU64Hash_Destroy(t_); }
  // The remainder by 3 goes into the high half and the quotient into the low half: 7 becomes high
  // 1, low 2, and 6, 7 and 8 share the low half 2.
  static uint64_t key(uint32_t n) { return uint64_t{n % 3} << 32 | n / 3; }
  // Reverses key: high 1 and low 2 give 1 + 3 * 2 = 7.
  static uint32_t number(uint64_t key) { return uint32_t(key >> 32) + 3 * uint32_t(key); }
  bool set(uint32_t n, int32_t v) override {
    return _vexaU64Hash_Set(t_, key(n), asPointer(v)) == 0;
  }
  bool get(uint32_t n, int32_t* v) override {
    void* p;
    if (_vexaU64Hash_Get(t_, key(n), &p) != 0) return false;
    *v = asNumber(p);
    return true;
  }
  int remove(uint32_t n) override {
    _vexaU64Hash_Remove(t_, key(n));
    // No result is available to check, so a failed removal shows in the count after the step.
    return -1;
  }
  uint32_t count() override { return _vexaU64Hash_Count(t_); }
  void iterate(const std::function<bool(uint32_t, int32_t)>& visit) override {
    vexaU64HashIterator it;
    _vexaU64Hash_IteratorInit(t_, &it);
    uint64_t k;
    void* p;
    while (_vexaU64Hash_Next(&it, &k, &p))
      if (visit(number(k), asNumber(p))) _vexaU64Hash_RemoveCurrent(&it);
  }
  bool empty() override {
    _vexaU64Hash_Empty(t_);
    return true;
  }

 private:
  vexaU64Hash* t_ = _vexaU64Hash_Create(4);
};

std::string text(uint32_t n) { return "subject." + std::to_string(n); }
// Skips the 8 characters of "subject." and reads the rest as a decimal number, so the text must
// end in a NUL.
uint32_t number(const char* text) { return uint32_t(std::stoul(text + 8)); }

// Iteration is driven through the table, without a separate iterator object, so one table runs one
// iteration at a time.
class Strings : public Table {
 public:
  ~Strings() override { _vexaStringHash_Destroy(t_); }
  bool set(uint32_t n, int32_t v) override {
    // The text is a temporary that dies with this statement; later lookups succeed only if the
    // table holds its own copy.
    return _vexaStringHash_Set(t_, text(n).c_str(), asPointer(v)) == 0;
  }
  bool get(uint32_t n, int32_t* v) override {
    void* p;
    if (_vexaStringHash_Get(t_, text(n).c_str(), &p) != 0) return false;
    *v = asNumber(p);
    return true;
  }
  int remove(uint32_t n) override {
    // A missing key gives 0 as well, so the status cannot tell whether anything was removed.
    EXPECT_EQ(_vexaStringHash_Remove(t_, text(n).c_str()), 0u);
    return -1;
  }
  uint32_t count() override { return _vexaStringHash_Count(t_); }
  void iterate(const std::function<bool(uint32_t, int32_t)>& visit) override {
    _vexaStringHash_ResetIterator(t_);
    const char* k;
    void* p;
    while (_vexaStringHash_Next(t_, &k, &p))
      if (visit(number(k), asNumber(p))) _vexaStringHash_RemoveCurrent(t_);
  }
  bool empty() override { return _vexaStringHash_Empty(t_) == 0; }

 private:
  vexaStringHash* t_ = _vexaStringHash_Create(2);
};

// Made-up addresses that are never dereferenced: 0 gives 0x1000, 3 gives 0x1030.
const void* address(uint32_t n) {
  return reinterpret_cast<const void*>(uintptr_t{n} * 16 + 0x1000);
}
uint32_t number(const void* address) {
  return uint32_t((reinterpret_cast<uintptr_t>(address) - 0x1000) / 16);
}

// Takes over a map made by the caller, so the plain and the pooled form share this adapter.
class Void : public Table {
 public:
  explicit Void(vexaVoidMap* map) : t_(map) {}
  ~Void() override { _vexaVoidMap_Destroy(t_); }
  bool set(uint32_t n, int32_t v) override { return _vexaVoidMap_SetInt(t_, address(n), v) == 0; }
  bool get(uint32_t n, int32_t* v) override {
    int64_t x;
    if (_vexaVoidMap_GetInt(t_, address(n), &x) != 0) return false;
    *v = int32_t(x);
    return true;
  }
  int remove(uint32_t n) override {
    _vexaVoidMap_Remove(t_, address(n));
    return -1;
  }
  uint32_t count() override { return _vexaVoidMap_Count(t_); }
  void iterate(const std::function<bool(uint32_t, int32_t)>& visit) override {
    _vexaVoidMap_IteratorInit(t_);
    const void* k;
    int64_t x;
    while (_vexaVoidMap_NextInt(t_, &k, &x))
      if (visit(number(k), int32_t(x))) _vexaVoidMap_RemoveCurrent(t_);
  }
  bool empty() override { return _vexaVoidMap_Empty(t_) == 0; }

 private:
  vexaVoidMap* t_;
};

// Keys are n * 7, so 5 is stored as 35 and iterate divides to get 5 back. Like Void, it takes over
// the caller's map.
class I32 : public Table {
 public:
  explicit I32(vexaI32Map* map) : t_(map) {}
  ~I32() override { _vexaI32Map_Destroy(t_); }
  bool set(uint32_t n, int32_t v) override { return _vexaI32Map_Set(t_, n * 7, v) == 0; }
  bool get(uint32_t n, int32_t* v) override { return _vexaI32Map_Get(t_, n * 7, v) == 0; }
  int remove(uint32_t n) override {
    _vexaI32Map_Remove(t_, n * 7);
    return -1;
  }
  uint32_t count() override { return _vexaI32Map_Count(t_); }
  void iterate(const std::function<bool(uint32_t, int32_t)>& visit) override {
    vexaI32MapIterator it;
    _vexaI32Map_IteratorInit(t_, &it);
    uint32_t k;
    int32_t v;
    while (_vexaI32Map_Next(&it, &k, &v))
      if (visit(k / 7, v)) _vexaI32Map_RemoveCurrent(&it);
  }
  bool empty() override { return _vexaI32Map_Empty(t_) == 0; }

 private:
  vexaI32Map* t_;
};

// Byte-string keys, copied or borrowed at random; borrowed keys point into
// texts that live as long as the table.
class Bytes : public Table {
 public:
  // All texts are built before the first set and stay untouched afterwards. Adding one later could
  // move the strings and leave borrowed keys dangling.
  explicit Bytes(vexaHash* table) : t_(table) {
    for (uint32_t n = 0; n < kKeySpace; ++n) keys_.push_back(text(n));
  }
  // This body runs before keys_ is destroyed, so borrowed keys outlive the table.
  ~Bytes() override { _vexaHash_Destroy(t_); }
  bool set(uint32_t n, int32_t v) override {
    std::string scratch = keys_[n];  // a copied key must not need the caller's bytes
    bool copy = n % 2 == 0;
    const char* key = copy ? scratch.c_str() : keys_[n].c_str();
    // Length 0 makes the table measure the text, and both forms must name the same key. 6 is
    // copied and measured; 7 is borrowed with its length 9.
    uint32_t length = n % 3 == 0 ? 0 : uint32_t(keys_[n].size());
    return _vexaHash_Set(t_, key, length, 0, copy, asPointer(v)) == 1;
  }
  bool get(uint32_t n, int32_t* v) override {
    void* p = _vexaHash_Get(t_, text(n).c_str(), 0, 0);
    if (p == nullptr) return false;
    *v = asNumber(p);
    return true;
  }
  // A null value removes: 1 when the key was there, 0 when it was not, just what remove promises.
  int remove(uint32_t n) override { return _vexaHash_Set(t_, text(n).c_str(), 0, 0, 0, nullptr); }
  uint32_t count() override { return _vexaHash_Count(t_); }
  void iterate(const std::function<bool(uint32_t, int32_t)>& visit) override {
    vexaHashIterator it;
    _vexaHash_IteratorInit(t_, &it);
    const void* k;
    uint32_t length;
    void* p;
    while (_vexaHash_NextWithLength(&it, &k, &length, &p)) {
      // The length is needed because a pooled copy that fills its chunk has no NUL: with room for
      // 10 bytes, "subject.42" takes them all. The string adds the NUL that number relies on.
      std::string key(static_cast<const char*>(k), length);
      if (visit(number(key.c_str()), asNumber(p))) _vexaHash_RemoveCurrent(&it);
    }
  }

 private:
  vexaHash* t_;
  std::vector<std::string> keys_;
};

void runAgainstModel(Table& table, uint32_t seed) {
  // The standard fixes this generator's output, so a seed repeats the same choices and a reported
  // step can be reached again.
  std::mt19937 random(seed);
  std::unordered_map<uint32_t, int32_t> model;
  for (int step = 0; step < 30000; ++step) {
    uint32_t n = random() % kKeySpace;
    // Describes the model before the step. The iterator is dereferenced only in the lookup branch,
    // where the model has not changed.
    auto found = model.find(n);
    bool present = found != model.end();
    uint32_t choice = random() % 1000;
    // Out of 1000: 400 sets, 250 removals, 340 lookups, 8 iterations and 2 empties.
    if (choice < 400) {
      int32_t v = int32_t(random() % 100000);
      bool stored = table.set(n, v);
      ASSERT_EQ(stored, table.replacesExisting() || !present) << "step " << step;
      if (stored) model[n] = v;
    } else if (choice < 650) {
      int result = table.remove(n);
      if (result >= 0) {
        ASSERT_EQ(result, present ? 1 : 0) << "step " << step;
      }
      model.erase(n);
    } else if (choice < 990) {
      int32_t v = -1;
      ASSERT_EQ(table.get(n, &v), present) << "step " << step;
      if (present) {
        ASSERT_EQ(v, found->second) << "step " << step;
      }
    } else if (choice < 998) {
      std::set<uint32_t> seen;
      // Taken beforehand because visit erases from the model during the iteration.
      size_t before = model.size();
      table.iterate([&](uint32_t k, int32_t v) {
        EXPECT_TRUE(seen.insert(k).second) << "visited twice: " << k;
        EXPECT_EQ(model.count(k), 1u) << k;
        EXPECT_EQ(model[k], v) << k;
        // Keeps about two entries in three. For the rest, the model drops the key here and the
        // adapter removes the current entry on true.
        if (random() % 3 != 0) return false;
        model.erase(k);
        return true;
      });
      // Repeated keys do not enlarge the set, so equal sizes mean no entry was skipped.
      ASSERT_EQ(seen.size(), before) << "step " << step;
    } else if (table.empty()) {
      // U32 and Bytes keep the default empty, which returns false, so their model stays as it is.
      model.clear();
    }
    ASSERT_EQ(table.count(), model.size()) << "step " << step;
  }
  // With the counts equal, finding each remaining model key also shows that the table holds
  // nothing else.
  for (auto [n, v] : model) {
    int32_t found = -1;
    ASSERT_TRUE(table.get(n, &found)) << n;
    EXPECT_EQ(found, v);
  }
}

TEST(HashRandomized, U32Hash) {
  U32 table;
  runAgainstModel(table, 1);
}
TEST(HashRandomized, U64Hash) {
  U64 table;
  runAgainstModel(table, 2);
}
TEST(HashRandomized, StringHash) {
  Strings table;
  runAgainstModel(table, 3);
}
TEST(HashRandomized, VoidMap) {
  Void table(_vexaVoidMap_Create(1));
  runAgainstModel(table, 4);
}
TEST(HashRandomized, I32Map) {
  I32 table(_vexaI32Map_Create(1));
  runAgainstModel(table, 5);
}
TEST(HashRandomized, Hash) {
  Bytes table(_vexaHash_Create(1));
  runAgainstModel(table, 6);
}

// The pooled forms, run on a thread with a pool cache as library threads
// are; once the table is gone every chunk is back in its pool.
bool allFree(vexaPool* pool) {
  uint32_t capacity = 0, available = 0;
  _vexaPool_GetStats(pool, &capacity, &available);
  return capacity == available;
}

template <typename Run>
void onCachedThread(Run run) {
  // A failure returns from here before the thread starts, so run is not called.
  ASSERT_EQ(_vexaPool_CreateCC(1), VEXA_SUCCESS);
  std::thread thread([&] {
    _vexaPool_RegisterThread();
    // The table must be created and destroyed inside run, while the thread is still registered.
    run();
    _vexaPool_UnregisterThread();
  });
  // Joining first lets the caller read the pool counts with the thread finished, and keeps the
  // variables captured by reference alive.
  thread.join();
}

TEST(HashRandomized, PooledVoidMap) {
  vexaPool* entries = _vexaVoidMap_CreatePool();
  onCachedThread([&] {
    Void table(_vexaVoidMap_CreatePooled(1, entries));
    runAgainstModel(table, 7);
  });
  EXPECT_TRUE(allFree(entries));
  _vexaPool_Destroy(entries);
}

TEST(HashRandomized, PooledI32Map) {
  vexaI32MapPools pools;
  ASSERT_EQ(_vexaI32Map_CreatePools(&pools), VEXA_SUCCESS);
  onCachedThread([&] {
    I32 table(_vexaI32Map_CreatePooled(1, pools.header, pools.entry, pools.oneBucket));
    runAgainstModel(table, 8);
  });
  for (vexaPool* pool : {pools.header, pools.entry, pools.oneBucket}) EXPECT_TRUE(allFree(pool));
  _vexaI32Map_DestroyPools(&pools);
}

TEST(HashRandomized, PooledHash) {
  vexaHashPools pools;
  // Room for 10 key bytes: "subject.N" and "subject.NN" fit, longer keys do not.
  ASSERT_EQ(_vexaHash_CreatePools(&pools, 18), VEXA_SUCCESS);
  onCachedThread([&] {
    // Copies are made for even n: "subject.42" (10 bytes) comes from the key pool, "subject.420"
    // (11 bytes) from the heap. freeKey chooses by the same length test, so each copy returns to
    // where it came from.
    Bytes table(_vexaHash_CreatePooled(1, pools.header, pools.entry, pools.key, pools.oneBucket));
    runAgainstModel(table, 9);
  });
  for (vexaPool* pool : {pools.header, pools.entry, pools.key, pools.oneBucket})
    EXPECT_TRUE(allFree(pool));
  _vexaHash_DestroyPools(&pools);
}

}  // namespace
