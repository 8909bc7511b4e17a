// Costs of the containers: lookup, insert-and-remove and iteration of each
// hash table at a few sizes (heap and pooled forms), the I32 map's
// constant-time empty, pointer-array add and find (plain and ordered), and
// deque push and pop at a few depths. std::unordered_map runs beside them
// for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vexa_internal.h"

namespace {

// Keys spread over the 32-bit range the way object ids and counters are not:
// the integer tables see both (Sequential) and this.
uint32_t spread(uint32_t i) { return i * 2654435761u; }

std::vector<std::string> subjects(int64_t n) {
  std::vector<std::string> keys;
  for (int64_t i = 0; i < n; ++i) keys.push_back("ORDERS.EU." + std::to_string(i) + ".FILLED");
  return keys;
}

void* valueOf(int64_t i) { return reinterpret_cast<void*>((i + 1) * 8); }
const void* pointerOf(int64_t i) { return reinterpret_cast<const void*>(0x10000 + i * 48); }

// ---- One adapter per table: make, get, set, remove, iterate ------------------

struct U32 {
  vexaU32Hash* t = _vexaU32Hash_Create(1);
  explicit U32(int64_t) {}
  ~U32() { _vexaU32Hash_Destroy(t); }
  void set(int64_t i) { _vexaU32Hash_Set(t, spread(uint32_t(i)), valueOf(i)); }
  bool get(int64_t i) {
    void* v;
    return _vexaU32Hash_Get(t, spread(uint32_t(i)), &v) == 0;
  }
  void remove(int64_t i) { _vexaU32Hash_Remove(t, spread(uint32_t(i)), nullptr); }
  int64_t iterate() {
    vexaU32HashIterator it;
    _vexaU32Hash_IteratorInit(t, &it);
    int64_t n = 0;
    while (_vexaU32Hash_Next(&it, nullptr, nullptr)) ++n;
    return n;
  }
};

struct U64 {
  vexaU64Hash* t = _vexaU64Hash_Create(1);
  explicit U64(int64_t) {}
  ~U64() { _vexaU64Hash_Destroy(t); }
  static uint64_t key(int64_t i) { return uint64_t{256} << 32 | spread(uint32_t(i)); }
  void set(int64_t i) { _vexaU64Hash_Set(t, key(i), valueOf(i)); }
  bool get(int64_t i) {
    void* v;
    return _vexaU64Hash_Get(t, key(i), &v) == 0;
  }
  void remove(int64_t i) { _vexaU64Hash_Remove(t, key(i)); }
  int64_t iterate() {
    vexaU64HashIterator it;
    _vexaU64Hash_IteratorInit(t, &it);
    int64_t n = 0;
    while (_vexaU64Hash_Next(&it, nullptr, nullptr)) ++n;
    return n;
  }
};

struct Strings {
  vexaStringHash* t = _vexaStringHash_Create(1);
  std::vector<std::string> keys;
  explicit Strings(int64_t n) : keys(subjects(n + 1)) {}
  ~Strings() { _vexaStringHash_Destroy(t); }
  void set(int64_t i) { _vexaStringHash_Set(t, keys[i].c_str(), valueOf(i)); }
  bool get(int64_t i) {
    void* v;
    return _vexaStringHash_Get(t, keys[i].c_str(), &v) == 0;
  }
  void remove(int64_t i) { _vexaStringHash_Remove(t, keys[i].c_str()); }
  int64_t iterate() {
    _vexaStringHash_ResetIterator(t);
    int64_t n = 0;
    while (_vexaStringHash_Next(t, nullptr, nullptr)) ++n;
    return n;
  }
};

// Pool sets made once per program, as the library's users make them; the
// benchmark thread has a pool cache, as every library thread has.
void registerThread() {
  static bool registered = (_vexaPool_CreateCC(1), _vexaPool_RegisterThread(), true);
  (void)registered;
}
const vexaHashPools& hashPools() {
  static vexaHashPools pools = [] {
    vexaHashPools made{};
    registerThread();
    _vexaHash_CreatePools(&made, 40);
    return made;
  }();
  return pools;
}
vexaPool* voidMapPool() {
  static vexaPool* pool = (registerThread(), _vexaVoidMap_CreatePool());
  return pool;
}
const vexaI32MapPools& i32MapPools() {
  static vexaI32MapPools pools = [] {
    vexaI32MapPools made{};
    registerThread();
    _vexaI32Map_CreatePools(&made);
    return made;
  }();
  return pools;
}

// Byte-string keys with their lengths, copied into the table; Pooled takes
// every piece from a pool set.
template <bool Pooled>
struct Bytes {
  vexaHash* t;
  std::vector<std::string> keys;
  explicit Bytes(int64_t n) : keys(subjects(n + 1)) {
    const vexaHashPools& p = hashPools();
    t = Pooled ? _vexaHash_CreatePooled(1, p.header, p.entry, p.key, p.oneBucket)
               : _vexaHash_Create(1);
  }
  ~Bytes() { _vexaHash_Destroy(t); }
  void set(int64_t i) {
    _vexaHash_Set(t, keys[i].data(), uint32_t(keys[i].size()), 0, 1, valueOf(i));
  }
  bool get(int64_t i) {
    return _vexaHash_Get(t, keys[i].data(), uint32_t(keys[i].size()), 0) != nullptr;
  }
  void remove(int64_t i) {
    _vexaHash_Set(t, keys[i].data(), uint32_t(keys[i].size()), 0, 0, nullptr);
  }
  int64_t iterate() {
    vexaHashIterator it;
    _vexaHash_IteratorInit(t, &it);
    int64_t n = 0;
    while (_vexaHash_Next(&it, nullptr, nullptr)) ++n;
    return n;
  }
};

template <bool Pooled>
struct Void {
  vexaVoidMap* t = Pooled ? _vexaVoidMap_CreatePooled(1, voidMapPool()) : _vexaVoidMap_Create(1);
  explicit Void(int64_t) {}
  ~Void() { _vexaVoidMap_Destroy(t); }
  void set(int64_t i) { _vexaVoidMap_Set(t, pointerOf(i), valueOf(i)); }
  bool get(int64_t i) {
    void* v;
    return _vexaVoidMap_Get(t, pointerOf(i), &v) == 0;
  }
  void remove(int64_t i) { _vexaVoidMap_Remove(t, pointerOf(i)); }
  int64_t iterate() {
    _vexaVoidMap_IteratorInit(t);
    int64_t n = 0;
    while (_vexaVoidMap_Next(t, nullptr, nullptr)) ++n;
    return n;
  }
};

template <bool Pooled>
struct I32 {
  vexaI32Map* t;
  explicit I32(int64_t) {
    const vexaI32MapPools& p = i32MapPools();
    t = Pooled ? _vexaI32Map_CreatePooled(1, p.header, p.entry, p.oneBucket)
               : _vexaI32Map_Create(1);
  }
  ~I32() { _vexaI32Map_Destroy(t); }
  void set(int64_t i) { _vexaI32Map_Set(t, spread(uint32_t(i)), int32_t(i)); }
  bool get(int64_t i) {
    int32_t v;
    return _vexaI32Map_Get(t, spread(uint32_t(i)), &v) == 0;
  }
  void remove(int64_t i) { _vexaI32Map_Remove(t, spread(uint32_t(i))); }
  int64_t iterate() {
    vexaI32MapIterator it;
    _vexaI32Map_IteratorInit(t, &it);
    int64_t n = 0;
    while (_vexaI32Map_Next(&it, nullptr, nullptr)) ++n;
    return n;
  }
};

struct StdMap {
  std::unordered_map<uint32_t, void*> t;
  explicit StdMap(int64_t) {}
  void set(int64_t i) { t.emplace(spread(uint32_t(i)), valueOf(i)); }
  bool get(int64_t i) { return t.find(spread(uint32_t(i))) != t.end(); }
  void remove(int64_t i) { t.erase(spread(uint32_t(i))); }
  int64_t iterate() {
    int64_t n = 0;
    for (auto& entry : t) n += entry.second != nullptr;
    return n;
  }
};

// ---- The measurements ----------------------------------------------------------

// Lookups of present keys in a table of range(0) entries, in a shuffled order.
template <typename Table>
void BM_Get(benchmark::State& state) {
  int64_t n = state.range(0);
  Table table(n);
  for (int64_t i = 0; i < n; ++i) table.set(i);
  std::vector<int64_t> order(n);
  for (int64_t i = 0; i < n; ++i) order[i] = (i * 7919) % n;
  int64_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.get(order[next]));
    if (++next == n) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// One insert of a new key and its removal, in a table of range(0) entries.
template <typename Table>
void BM_SetRemove(benchmark::State& state) {
  int64_t n = state.range(0);
  Table table(n);
  for (int64_t i = 0; i < n; ++i) table.set(i);
  for (auto _ : state) {
    table.set(n);
    table.remove(n);
  }
  state.SetItemsProcessed(state.iterations());
}

// Filling an empty table with range(0) entries, growth included, then
// removing them all; per entry.
template <typename Table>
void BM_FillDrain(benchmark::State& state) {
  int64_t n = state.range(0);
  for (auto _ : state) {
    Table table(n);
    for (int64_t i = 0; i < n; ++i) table.set(i);
    for (int64_t i = 0; i < n; ++i) table.remove(i);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A full iteration; per entry.
template <typename Table>
void BM_Iterate(benchmark::State& state) {
  int64_t n = state.range(0);
  Table table(n);
  for (int64_t i = 0; i < n; ++i) table.set(i);
  for (auto _ : state) benchmark::DoNotOptimize(table.iterate());
  state.SetItemsProcessed(state.iterations() * n);
}

#define TABLE_BENCHMARKS(Table)                                            \
  BENCHMARK_TEMPLATE(BM_Get, Table)->Arg(16)->Arg(1024)->Arg(65536);       \
  BENCHMARK_TEMPLATE(BM_SetRemove, Table)->Arg(16)->Arg(1024)->Arg(65536); \
  BENCHMARK_TEMPLATE(BM_FillDrain, Table)->Arg(16)->Arg(1024)->Arg(65536); \
  BENCHMARK_TEMPLATE(BM_Iterate, Table)->Arg(1024)

TABLE_BENCHMARKS(U32);
TABLE_BENCHMARKS(U64);
TABLE_BENCHMARKS(Strings);
TABLE_BENCHMARKS(Bytes<false>);
TABLE_BENCHMARKS(Bytes<true>);
TABLE_BENCHMARKS(Void<false>);
TABLE_BENCHMARKS(Void<true>);
TABLE_BENCHMARKS(I32<false>);
TABLE_BENCHMARKS(I32<true>);
TABLE_BENCHMARKS(StdMap);

// The I32 map cleared once per message: range(0) sets, then an empty.
void BM_I32MapSetThenEmpty(benchmark::State& state) {
  int64_t n = state.range(0);
  vexaI32Map* map = _vexaI32Map_Create(16);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) _vexaI32Map_Set(map, uint32_t(i * 3), int32_t(i));
    _vexaI32Map_Empty(map);
  }
  state.SetItemsProcessed(state.iterations() * n);
  _vexaI32Map_Destroy(map);
}
BENCHMARK(BM_I32MapSetThenEmpty)->Arg(8)->Arg(64);

// The same with a table emptied entry by entry, for comparison.
void BM_U32HashSetThenRemoveAll(benchmark::State& state) {
  int64_t n = state.range(0);
  vexaU32Hash* table = _vexaU32Hash_Create(16);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) _vexaU32Hash_Set(table, uint32_t(i * 3), nullptr);
    vexaU32HashIterator it;
    _vexaU32Hash_IteratorInit(table, &it);
    while (_vexaU32Hash_Next(&it, nullptr, nullptr)) _vexaU32Hash_RemoveCurrent(&it);
  }
  state.SetItemsProcessed(state.iterations() * n);
  _vexaU32Hash_Destroy(table);
}
BENCHMARK(BM_U32HashSetThenRemoveAll)->Arg(8)->Arg(64);

// ---- Pointer arrays and deques ---------------------------------------------------

// range(0) appends to an array made with capacity 0; per item.
void BM_DpaAdd(benchmark::State& state) {
  int64_t n = state.range(0);
  for (auto _ : state) {
    vexaDpa* array = _vexaDpa_Create(0);
    for (int64_t i = 0; i < n; ++i) _vexaDpa_Add(array, valueOf(i));
    _vexaDpa_Destroy(array);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DpaAdd)->Arg(16)->Arg(1024)->Arg(65536);

// Find of an item at a random place in an array of range(0) items (linear).
void BM_DpaFind(benchmark::State& state) {
  int64_t n = state.range(0);
  vexaDpa* array = _vexaDpa_Create(int32_t(n));
  for (int64_t i = 0; i < n; ++i) _vexaDpa_Add(array, valueOf(i));
  int64_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_vexaDpa_Find(array, valueOf((next * 7919) % n)));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
  _vexaDpa_Destroy(array);
}
BENCHMARK(BM_DpaFind)->Arg(16)->Arg(1024);

// Binary search in an ordered array of range(0) items.
void BM_DpaFindOrdered(benchmark::State& state) {
  int64_t n = state.range(0);
  vexaDpa* array = _vexaDpa_Create(int32_t(n));
  for (int64_t i = 0; i < n; ++i) _vexaDpa_Add(array, valueOf(i));
  int64_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_vexaDpa_FindOrdered(array, valueOf((next * 7919) % n), nullptr));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
  _vexaDpa_Destroy(array);
}
BENCHMARK(BM_DpaFindOrdered)->Arg(16)->Arg(1024)->Arg(65536);

// An ordered insert and its ordered removal in an array of range(0) items.
void BM_DpaAddRemoveOrdered(benchmark::State& state) {
  int64_t n = state.range(0);
  vexaDpa* array = _vexaDpa_Create(int32_t(n + 1));
  for (int64_t i = 0; i < n; ++i) _vexaDpa_Add(array, valueOf(2 * i));
  int64_t next = 0;
  for (auto _ : state) {
    void* item = valueOf(2 * ((next * 7919) % n) + 1);
    _vexaDpa_AddOrdered(array, item, nullptr);
    _vexaDpa_RemoveOrdered(array, item, nullptr);
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
  _vexaDpa_Destroy(array);
}
BENCHMARK(BM_DpaAddRemoveOrdered)->Arg(16)->Arg(1024);

// A push and a pop on a deque that holds range(0) items (a queue at depth).
void BM_DpqPushPop(benchmark::State& state) {
  int64_t n = state.range(0);
  vexaDpq* deque = _vexaDpq_Create(8);
  for (int64_t i = 0; i < n; ++i) _vexaDpq_Push(deque, valueOf(i));
  for (auto _ : state) {
    _vexaDpq_Push(deque, valueOf(1));
    benchmark::DoNotOptimize(_vexaDpq_Pop(deque));
  }
  state.SetItemsProcessed(state.iterations());
  _vexaDpq_Destroy(deque);
}
BENCHMARK(BM_DpqPushPop)->Arg(0)->Arg(1024)->Arg(65536);

// range(0) pushes from a capacity of 8, growth included, then pops; per item.
void BM_DpqFillDrain(benchmark::State& state) {
  int64_t n = state.range(0);
  for (auto _ : state) {
    vexaDpq* deque = _vexaDpq_Create(8);
    for (int64_t i = 0; i < n; ++i) _vexaDpq_Push(deque, valueOf(i));
    while (_vexaDpq_Pop(deque) != nullptr) {
    }
    _vexaDpq_Destroy(deque);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DpqFillDrain)->Arg(16)->Arg(1024)->Arg(65536);

// Removal from the middle of a deque of range(0) items and a push to refill.
void BM_DpqRemoveMiddle(benchmark::State& state) {
  int64_t n = state.range(0);
  vexaDpq* deque = _vexaDpq_Create(8);
  for (int64_t i = 0; i < n; ++i) _vexaDpq_Push(deque, valueOf(i));
  for (auto _ : state) {
    _vexaDpq_Remove(deque, (deque->head + deque->count / 2) & deque->mask);
    _vexaDpq_Push(deque, valueOf(1));
  }
  state.SetItemsProcessed(state.iterations());
  _vexaDpq_Destroy(deque);
}
BENCHMARK(BM_DpqRemoveMiddle)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
