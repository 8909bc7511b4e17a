// Interning of subject interest: source bitmaps and interest sets exist
// once per distinct content in the instance's bitmapIntern and setIntern
// tables and are shared by reference. A set is changed only by replacing
// it with the interned set that differs in one bit; the probes for that
// set are made on the existing arrays, changed in place for the lookup and
// restored at once, so a changed bit copies nothing unless its
// combination is new (and a new one is entered only after the restore).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {
namespace {

// Stores each distinct bitmap and set once, so equal content means equal pointers and emptiness is
// a pointer test. To change a bit, routerInternBitmapSet asks for the bitmap with one word
// replaced, then for the set with one slot replaced, and moves the field's reference to the
// result. Sets count the fields that hold them and bitmaps count the slots that name them; at zero
// an entry leaves its table and is freed, except the two empty ones. Growth extends the arrays in
// place and rebuilds the table keyed by them. The scratch vectors are static, so calls must not
// overlap.
constexpr uint32_t kInternBuckets = 64;

// Hash values: wrapping sums, with 0 stored as 1 (the tables take 0 as
// "hash the key bytes").
uint32_t storedHash(uint32_t sum) { return sum == 0 ? 1 : sum; }

// The sum lets one changed word be swapped in without reading the rest, and zero words added by
// growth leave it as it was. It does not tell contents apart: {1, 2} and {2, 1} both give 3.
uint32_t wordSum(const uint32_t* words, int32_t count) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += words[i];
  return sum;
}

// The low 32 bits of the address can stand for the content because bitmaps are interned. The
// address holds for the bitmap's life: growth reallocates its words, not the struct.
uint32_t identityOf(const SourceBitmap* bitmap) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bitmap));
}

// The sum of the set's slots other than the empty bitmap.
uint32_t slotSum(RouterInstance* instance, SourceBitmap* const* slots) {
  // Skipping empty slots keeps the sum unchanged when growth appends more of them, so a set's
  // stored hash stays valid.
  uint32_t sum = 0;
  for (int32_t i = 0; i < instance->interfaceCapacity; ++i)
    if (slots[i] != instance->emptyBitmap) sum += identityOf(slots[i]);
  return sum;
}

int32_t bitsIn(uint32_t word) { return __builtin_popcount(word); }

// The zero fill matters: reference counts, bit counts, pending heads and link arrays all start
// from it. Callers do not test the result.
void* allocated(size_t bytes, int line) {
  void* made = std::calloc(1, bytes);
  if (made == nullptr) rmanAllocationFailed(kRouterUnit, line);
  return made;
}

void internOrDie(vexaHash* table, const void* key, int32_t length, uint32_t hash, void* value,
                 int line) {
  if (_vexaHash_Set(table, key, static_cast<uint32_t>(length), hash, 0, value) != 1 &&
      value != nullptr)
    rmanInternalFailure(kRouterUnit, line, "an interning table refused an entry");
}

// Makes and enters a bitmap with no references; newSet counts them as it fills slots. `hash` must
// be the stored hash of `words`, since it is used again to remove the entry.
SourceBitmap* newBitmap(RouterInstance* instance, const uint32_t* words, uint32_t hash) {
  auto* bitmap = static_cast<SourceBitmap*>(allocated(sizeof(SourceBitmap), __LINE__));
  bitmap->words =
      static_cast<uint32_t*>(allocated(static_cast<size_t>(instance->sourceBitmapBytes), __LINE__));
  // The bitmap gets its own copy, which also serves as the table key, so the caller may reuse or
  // free `words`.
  std::memcpy(bitmap->words, words, static_cast<size_t>(instance->sourceBitmapBytes));
  for (int32_t i = 0; i < instance->sourceBitmapWords; ++i) bitmap->bitCount += bitsIn(words[i]);
  bitmap->hash = hash;
  internOrDie(instance->bitmapIntern, bitmap->words, instance->sourceBitmapBytes, hash, bitmap,
              __LINE__);
  return bitmap;
}

void releaseBitmap(RouterInstance* instance, SourceBitmap* bitmap) {
  // The empty bitmap is counted like the others but stays when its count runs out.
  if (--bitmap->refCount > 0 || bitmap == instance->emptyBitmap) return;
  // Leaves the table while its words, which are the key, still exist.
  _vexaHash_Set(instance->bitmapIntern, bitmap->words,
                static_cast<uint32_t>(instance->sourceBitmapBytes), bitmap->hash, 0, nullptr);
  std::free(bitmap->words);
  std::free(bitmap);
}

// Makes and enters a set with no references; the caller adds the first. `slots` must hold
// interfaceCapacity bitmaps and no null, as every slot is dereferenced here.
InterestSet* newSet(RouterInstance* instance, SourceBitmap* const* slots, uint32_t hash) {
  auto* set = static_cast<InterestSet*>(allocated(sizeof(InterestSet), __LINE__));
  const size_t bytes = static_cast<size_t>(instance->interfacePointerBytes);
  set->bitmaps = static_cast<SourceBitmap**>(allocated(bytes, __LINE__));
  std::memcpy(set->bitmaps, slots, bytes);
  // One reference per slot, empty ones included: with capacity 8 and a bitmap in two slots, it
  // gains 2 and the empty bitmap 6.
  for (int32_t i = 0; i < instance->interfaceCapacity; ++i) ++set->bitmaps[i]->refCount;
  set->hash = hash;
  internOrDie(instance->setIntern, set->bitmaps, instance->interfacePointerBytes, hash, set,
              __LINE__);
  return set;
}

// Expects the last reference to be gone. The link arrays are freed without unlinking, so the set
// must already be out of the interfaces' pending lists; routerChangePending unlinks the node
// before it changes the set for this reason.
void freeSet(RouterInstance* instance, InterestSet* set) {
  _vexaHash_Set(instance->setIntern, set->bitmaps,
                static_cast<uint32_t>(instance->interfacePointerBytes), set->hash, 0, nullptr);
  for (int32_t i = 0; i < instance->interfaceCapacity; ++i)
    releaseBitmap(instance, set->bitmaps[i]);
  std::free(set->bitmaps);
  std::free(set->interfaceLinks[0]);
  std::free(set->interfaceLinks[1]);
  std::free(set);
}

// The interned bitmap with word `w` of `from` replaced by `word`.
SourceBitmap* bitmapWithWord(RouterInstance* instance, SourceBitmap* from, int32_t w,
                             uint32_t word) {
  const uint32_t old = from->words[w];
  // With words {5, 2} and 5 becoming 7, the sum 7 turns into 7 - 5 + 7 = 9, the same as 7 + 2.
  // Wrapping does no harm.
  const uint32_t hash = storedHash(wordSum(from->words, instance->sourceBitmapWords) - old + word);
  // `from` may be shared by many sets, so nothing but the probe may read it until the old word is
  // back.
  from->words[w] = word;
  const uint32_t bytes = static_cast<uint32_t>(instance->sourceBitmapBytes);
  auto* found = static_cast<SourceBitmap*>(
      _vexaHash_GetOther(instance->bitmapIntern, from->words, bytes, hash));
  from->words[w] = old;
  if (found != nullptr) return found;
  // Entered only once `from` reads as itself again: while changed, its own
  // entry matches the new words and would be taken for them.
  static std::vector<uint32_t> changed;
  // Static to spare an allocation per change; newBitmap copies the words out.
  changed.assign(from->words, from->words + instance->sourceBitmapWords);
  changed[static_cast<size_t>(w)] = word;
  return newBitmap(instance, changed.data(), hash);
}

// The interned set with slot `i` of `from` replaced by `bitmap`.
InterestSet* setWithSlot(RouterInstance* instance, InterestSet* from, int32_t i,
                         SourceBitmap* bitmap) {
  SourceBitmap* old = from->bitmaps[i];
  // Only the pointer is lent for the probe, so no reference count moves.
  from->bitmaps[i] = bitmap;
  const uint32_t hash = storedHash(slotSum(instance, from->bitmaps));
  const uint32_t bytes = static_cast<uint32_t>(instance->interfacePointerBytes);
  auto* found = static_cast<InterestSet*>(
      _vexaHash_GetOther(instance->setIntern, from->bitmaps, bytes, hash));
  from->bitmaps[i] = old;
  if (found != nullptr) return found;
  static std::vector<SourceBitmap*> changed;
  changed.assign(from->bitmaps, from->bitmaps + instance->interfaceCapacity);
  changed[static_cast<size_t>(i)] = bitmap;
  // newSet counts a reference for each slot. A bitmap just made by bitmapWithWord is in no set
  // yet, so the probe misses and the bitmap gets its first reference here.
  return newSet(instance, changed.data(), hash);
}

// Rebuilds a table under new key lengths (the keys moved or grew).
template <typename Entry, typename KeyOf>
vexaHash* rekeyed(vexaHash* table, int32_t length, KeyOf keyOf) {
  // The new table is filled completely before the old one is destroyed; null means it could not be
  // built.
  vexaHash* made = _vexaHash_Create(kInternBuckets);
  if (made == nullptr) return nullptr;
  vexaHashIterator walk;
  _vexaHash_IteratorInit(table, &walk);
  const void* key = nullptr;
  void* value = nullptr;
  while (_vexaHash_Next(&walk, &key, &value)) {
    auto* entry = static_cast<Entry*>(value);
    // The walk's key is not used, since reallocation may have moved the array; keyOf reads the
    // present address from the entry. The stored hash still fits because growth adds only zero
    // words or empty slots.
    if (_vexaHash_Set(made, keyOf(entry), static_cast<uint32_t>(length), entry->hash, 0, entry) !=
        1) {
      _vexaHash_Destroy(made);
      return nullptr;
    }
  }
  _vexaHash_Destroy(table);
  return made;
}

// Every interned set, collected first: growth replaces the tables.
template <typename Entry>
Entry** entriesOf(vexaHash* table, uint32_t* count) {
  *count = _vexaHash_Count(table);
  // The extra element keeps the size above zero, so null means a failed allocation even for an
  // empty table. The caller frees the array, while the entries stay with the table.
  auto** entries = static_cast<Entry**>(std::malloc(sizeof(Entry*) * (*count + 1)));
  if (entries == nullptr) return nullptr;
  vexaHashIterator walk;
  _vexaHash_IteratorInit(table, &walk);
  const void* key = nullptr;
  void* value = nullptr;
  uint32_t at = 0;
  while (_vexaHash_Next(&walk, &key, &value)) entries[at++] = static_cast<Entry*>(value);
  return entries;
}

}  // namespace

// Needs interfaceCapacity and the bitmap sizes set beforehand. The order inside is fixed too:
// newSet reads interfacePointerBytes, and the empty set is built from the empty bitmap.
void routerInitInterestSets() {
  RouterInstance* instance = rmanCurrentInstance();
  instance->bitmapIntern = _vexaHash_Create(kInternBuckets);
  instance->setIntern = _vexaHash_Create(kInternBuckets);
  if (instance->bitmapIntern == nullptr || instance->setIntern == nullptr)
    rmanAllocationFailed(kRouterUnit, __LINE__);
  // A capacity of 16 with 8-byte pointers gives 128 bytes.
  instance->interfacePointerBytes =
      instance->interfaceCapacity * static_cast<int32_t>(sizeof(SourceBitmap*));
  auto* zeros =
      static_cast<uint32_t*>(allocated(static_cast<size_t>(instance->sourceBitmapBytes), __LINE__));
  // The hash of no bits is 1, the same that a probe computes once the last bit is cleared, so that
  // probe finds this entry.
  instance->emptyBitmap = newBitmap(instance, zeros, storedHash(0));
  std::free(zeros);
  auto** slots = static_cast<SourceBitmap**>(
      allocated(static_cast<size_t>(instance->interfacePointerBytes), __LINE__));
  // Unused slots name the empty bitmap instead of null, so readers can follow any slot without a
  // test.
  for (int32_t i = 0; i < instance->interfaceCapacity; ++i) slots[i] = instance->emptyBitmap;
  instance->emptySet = newSet(instance, slots, storedHash(0));
  std::free(slots);
  ++instance->emptySet->refCount;  // the instance's own, so it is never freed
}

// Frees everything whatever the reference counts, so sets still held elsewhere become invalid.
// routerForgetPendingLists reads the sets' links and therefore cannot run after this.
void routerFreeInterestSets() {
  RouterInstance* instance = rmanCurrentInstance();
  uint32_t count = 0;
  if (instance->setIntern != nullptr) {
    // Collected first, because freeing an entry also frees the key its table refers to.
    InterestSet** sets = entriesOf<InterestSet>(instance->setIntern, &count);
    for (uint32_t i = 0; sets != nullptr && i < count; ++i) {
      std::free(sets[i]->bitmaps);
      std::free(sets[i]->interfaceLinks[0]);
      std::free(sets[i]->interfaceLinks[1]);
      std::free(sets[i]);
    }
    std::free(sets);
    _vexaHash_Destroy(instance->setIntern);
  }
  if (instance->bitmapIntern != nullptr) {
    SourceBitmap** bitmaps = entriesOf<SourceBitmap>(instance->bitmapIntern, &count);
    for (uint32_t i = 0; bitmaps != nullptr && i < count; ++i) {
      std::free(bitmaps[i]->words);
      std::free(bitmaps[i]);
    }
    std::free(bitmaps);
    _vexaHash_Destroy(instance->bitmapIntern);
  }
  instance->setIntern = instance->bitmapIntern = nullptr;
  instance->emptySet = nullptr;
  instance->emptyBitmap = nullptr;
}

// Answers false for a null set and for a source or slot out of range, so callers can probe without
// checks of their own.
bool routerSetHas(const InterestSet* set, int32_t source, int32_t slot) {
  RouterInstance* instance = rmanCurrentInstance();
  if (set == nullptr || set == instance->emptySet || source < 0 ||
      source >= instance->sourceCapacity || slot < 0 || slot >= instance->interfaceCapacity)
    return false;
  const SourceBitmap* bitmap = set->bitmaps[slot];
  return bitmap != instance->emptyBitmap && bitmapTest(bitmap->words, source);
}

// Sets or clears one bit by moving the field to another set; out-of-range values change nothing.
// For a pending field the node must be unlinked first and linked again after, as the lists hang
// from the set.
void routerInternBitmapSet(InterestSet** field, bool on, int32_t source, int32_t slot) {
  RouterInstance* instance = rmanCurrentInstance();
  if (source < 0 || source >= instance->sourceCapacity || slot < 0 ||
      slot >= instance->interfaceCapacity)
    return;
  InterestSet* from = *field;
  SourceBitmap* bitmap = from->bitmaps[slot];
  // Source 37 lies in word 1, bit 5, with mask 0x20.
  const int32_t w = source / 32;
  const uint32_t mask = uint32_t{1} << (source % 32);
  const uint32_t word = on ? bitmap->words[w] | mask : bitmap->words[w] & ~mask;
  // The bit already has the wanted value, so the field keeps its set and no count changes.
  if (word == bitmap->words[w]) return;
  InterestSet* to = setWithSlot(instance, from, slot, bitmapWithWord(instance, bitmap, w, word));
  ++to->refCount;
  *field = to;
  // Bitmaps common to both sets survive this, since `to` holds references of its own to them.
  if (--from->refCount == 0 && from != instance->emptySet) freeSet(instance, from);
}

void routerRetainSet(InterestSet* set) { ++set->refCount; }

// May free the set, so the caller must not use the pointer afterwards unless it holds another
// reference.
void routerReleaseSet(InterestSet* set) {
  RouterInstance* instance = rmanCurrentInstance();
  if (--set->refCount == 0 && set != instance->emptySet) freeSet(instance, set);
}

// Lengthens every interned bitmap from `fromWords` to `toWords`. It does not touch
// sourceBitmapWords or sourceBitmapBytes, which must match the new length before the next lookup.
// The set table needs no rebuild, because its keys are addresses of bitmaps and those do not move.
bool routerGrowInterestSources(int32_t fromWords, int32_t toWords) {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->bitmapIntern == nullptr || toWords <= fromWords) return true;
  uint32_t count = 0;
  SourceBitmap** bitmaps = entriesOf<SourceBitmap>(instance->bitmapIntern, &count);
  if (bitmaps == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto* grown = static_cast<uint32_t*>(
        std::realloc(bitmaps[i]->words, sizeof(uint32_t) * static_cast<size_t>(toWords)));
    if (grown == nullptr) {
      std::free(bitmaps);
      return false;
    }
    // The added words must read as no sources: growing from 2 to 4 words clears the 8 bytes from
    // word 2 on.
    std::memset(grown + fromWords, 0, sizeof(uint32_t) * static_cast<size_t>(toWords - fromWords));
    bitmaps[i]->words = grown;
  }
  std::free(bitmaps);
  vexaHash* table = rekeyed<SourceBitmap>(
      instance->bitmapIntern, toWords * static_cast<int32_t>(sizeof(uint32_t)),
      [](SourceBitmap* bitmap) { return static_cast<const void*>(bitmap->words); });
  if (table == nullptr) return false;
  instance->bitmapIntern = table;
  return true;
}

// Lengthens the slot arrays of all sets and their link arrays. It updates interfacePointerBytes
// itself but leaves interfaceCapacity as it is, and the two must agree before sets are looked up
// or made again.
bool routerGrowInterestInterfaces(int32_t from, int32_t to) {
  RouterInstance* instance = rmanCurrentInstance();
  if (instance->setIntern == nullptr || to <= from) return true;
  uint32_t count = 0;
  InterestSet** sets = entriesOf<InterestSet>(instance->setIntern, &count);
  if (sets == nullptr) return false;
  bool grownAll = true;
  for (uint32_t i = 0; grownAll && i < count; ++i) {
    InterestSet* set = sets[i];
    auto* slots = static_cast<SourceBitmap**>(
        std::realloc(set->bitmaps, sizeof(SourceBitmap*) * static_cast<size_t>(to)));
    if (slots == nullptr) {
      grownAll = false;
      break;
    }
    for (int32_t k = from; k < to; ++k) slots[k] = instance->emptyBitmap;
    // Each set gains to - from references to the empty bitmap, matching the release per slot in
    // freeSet; from 8 to 16 slots that is 8 for each set.
    instance->emptyBitmap->refCount += to - from;
    set->bitmaps = slots;
    for (InterestSetLinks*& links : set->interfaceLinks) {
      // Link arrays are made on first use, at the capacity of that time, so a missing one needs no
      // growth.
      if (links == nullptr) continue;
      auto* grown = static_cast<InterestSetLinks*>(
          std::realloc(links, sizeof(InterestSetLinks) * static_cast<size_t>(to)));
      if (grown == nullptr) {
        grownAll = false;
        break;
      }
      // Null links mark the set as not linked at the new interfaces. Moving the array breaks no
      // list, since links point to sets and not to each other.
      std::memset(grown + from, 0, sizeof(InterestSetLinks) * static_cast<size_t>(to - from));
      links = grown;
    }
  }
  std::free(sets);
  if (!grownAll) return false;
  // The key length grows with the arrays, so the table is rebuilt under it before the new length
  // is stored.
  const int32_t bytes = to * static_cast<int32_t>(sizeof(SourceBitmap*));
  vexaHash* table = rekeyed<InterestSet>(instance->setIntern, bytes, [](InterestSet* set) {
    return static_cast<const void*>(set->bitmaps);
  });
  if (table == nullptr) return false;
  instance->setIntern = table;
  instance->interfacePointerBytes = bytes;
  return true;
}

// Includes the empty set, so the count is at least 1 once the sets are set up.
uint32_t routerInternedSetCount() { return _vexaHash_Count(rmanCurrentInstance()->setIntern); }

// Counts the empty bitmap as well.
uint32_t routerInternedBitmapCount() {
  return _vexaHash_Count(rmanCurrentInstance()->bitmapIntern);
}

}  // namespace vexa::qvd
