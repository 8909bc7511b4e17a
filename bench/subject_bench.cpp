// Subject costs: parsing and matching one binary subject, and the subject
// tree against a linear scan that tests every stored pattern, on 100,000
// patterns that mix literal elements, "*" and ">"; insert and remove rates
// of plain and pooled trees.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace {

// Wrapping the array in a struct lets a subject be returned by value and stored inline in a
// vector, which a bare array cannot do.
struct Subject {
  uint8_t bytes[VEXA_SUBJECT_BUFFER_SIZE];
};

Subject parse(const std::string& text) {
  Subject s;
  _vexaSubject_InitFromString(s.bytes, sizeof s.bytes, text.c_str());
  return s;
}

constexpr int kPatterns = 100000;
constexpr int kSubjects = 4096;
// Element choices per position: few at the top, many below, like
// application subject spaces.
constexpr int kChoices[] = {16, 64, 256, 1024};

// Position 0 with choice 5 gives "A5", position 2 with choice 255 gives "C255"; the letter keeps
// the words of different positions apart.
std::string word(int position, int choice) {
  return std::string(1, static_cast<char>('A' + position)) + std::to_string(choice);
}

// Patterns of two to four elements: mostly literal, about one in ten with a
// "*" element, about one in twenty ending in ">".
std::vector<Subject> makePatterns(std::mt19937& random) {
  std::vector<Subject> patterns;
  patterns.reserve(kPatterns);
  for (int i = 0; i < kPatterns; ++i) {
    // The count is 2, 3 or 4, so p stays at most 3, the last index of kChoices; longer patterns
    // would need more entries there.
    int count = 2 + static_cast<int>(random() % 3);
    std::string text;
    for (int p = 0; p < count; ++p) {
      if (p > 0) text += '.';
      uint32_t roll = random() % 100;
      // One roll decides the element's kind. In the last position 0 to 4 gives ">", 5 to 7 gives
      // "*" and 8 to 99 a literal; in a middle position 0 to 7 gives "*". The first element is
      // literal whatever the roll, and ">" can only end a pattern.
      if (p == count - 1 && p > 0 && roll < 5) {
        text += '>';
      } else if (p > 0 && roll < 8) {
        text += '*';
      } else {
        // Literals repeat: two-element patterns have just 16 * 64 = 1024 literal forms, far fewer
        // than the roughly 33,000 drawn, so many items share one pattern.
        text += word(p, static_cast<int>(random() % kChoices[p]));
      }
    }
    patterns.push_back(parse(text));
  }
  return patterns;
}

// Literal subjects of four elements from the same words.
std::vector<Subject> makeSubjects(std::mt19937& random) {
  std::vector<Subject> subjects;
  for (int i = 0; i < kSubjects; ++i) {
    std::string text;
    for (int p = 0; p < 4; ++p) {
      if (p > 0) text += '.';
      text += word(p, static_cast<int>(random() % kChoices[p]));
    }
    subjects.push_back(parse(text));
  }
  return subjects;
}

struct Data {
  std::vector<Subject> patterns;
  std::vector<Subject> subjects;
};

const Data& data() {
  static const Data made = [] {
    // The fixed seed gives the same data on each run. Both makers draw from this one generator,
    // patterns first, so a change to the pattern draws also changes the subjects.
    std::mt19937 random(7);
    Data d;
    d.patterns = makePatterns(random);
    d.subjects = makeSubjects(random);
    return d;
  }();
  return made;
}

// Only the addresses matter: &itemStore[i] is the item stored for patterns[i], distinct even where
// two patterns are equal.
char itemStore[kPatterns];

vexaSublist* makeList(bool pooled) {
  return pooled ? _vexaSublist_CreatePooled() : _vexaSublist_Create();
}

void fill(vexaSublist* list) {
  const Data& d = data();
  for (int i = 0; i < kPatterns; ++i) _vexaSublist_Insert(list, d.patterns[i].bytes, &itemStore[i]);
}

void BM_SublistGet(benchmark::State& state) {
  const Data& d = data();
  vexaSublist* list = makeList(state.range(0) != 0);
  fill(list);
  size_t next = 0, found = 0;
  for (auto _ : state) {
    // The index wraps from 4095 to 0, so lookups cycle through the subjects in the same order as
    // BM_LinearMatch.
    vexaDpa* items = _vexaSublist_Get(list, d.subjects[next++ % kSubjects].bytes);
    found += items != nullptr ? static_cast<size_t>(items->count) : 0;
    benchmark::DoNotOptimize(items);
  }
  // The mean number of items per lookup. It is comparable with BM_LinearMatch's figure only where
  // both runs cover the same subjects: a run of fewer than 4096 iterations sees just the first
  // ones.
  state.counters["items/query"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
  _vexaSublist_Destroy(list);
}
BENCHMARK(BM_SublistGet)->ArgName("pooled")->Arg(0)->Arg(1);

// The same question answered by testing every pattern in turn.
void BM_LinearMatch(benchmark::State& state) {
  const Data& d = data();
  std::vector<void*> items;
  items.reserve(1024);
  size_t next = 0, found = 0;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations reuse the storage instead of allocating it
    // again.
    items.clear();
    const uint8_t* subject = d.subjects[next++ % kSubjects].bytes;
    for (int i = 0; i < kPatterns; ++i) {
      if (_vexaSubject_Matches(subject, d.patterns[i].bytes)) items.push_back(&itemStore[i]);
    }
    found += items.size();
    benchmark::DoNotOptimize(items.data());
  }
  state.counters["items/query"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LinearMatch);

void BM_SublistGetNarrow(benchmark::State& state) {
  const Data& d = data();
  vexaSublist* list = makeList(true);
  fill(list);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(_vexaSublist_GetNarrow(list, d.subjects[next++ % kSubjects].bytes));
  }
  _vexaSublist_Destroy(list);
}
BENCHMARK(BM_SublistGetNarrow);

// Building a tree of 100,000 patterns from empty.
void BM_SublistInsert(benchmark::State& state) {
  for (auto _ : state) {
    // Creating and destroying the list stay off the clock, so the time is that of the inserts into
    // an empty tree.
    state.PauseTiming();
    vexaSublist* list = makeList(state.range(0) != 0);
    state.ResumeTiming();
    fill(list);
    state.PauseTiming();
    _vexaSublist_Destroy(list);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPatterns);
}
BENCHMARK(BM_SublistInsert)->ArgName("pooled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Removing all 100,000 patterns one item at a time, pruning as it goes.
void BM_SublistRemove(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    state.PauseTiming();
    vexaSublist* list = makeList(state.range(0) != 0);
    fill(list);
    state.ResumeTiming();
    // Each removal names the pattern and its item, the same pair fill inserted, because equal
    // patterns hold different items.
    for (int i = 0; i < kPatterns; ++i)
      _vexaSublist_Remove(list, d.patterns[i].bytes, &itemStore[i]);
    state.PauseTiming();
    _vexaSublist_Destroy(list);
    state.ResumeTiming();
  }
  // Each iteration counts as 100,000 items, so the reported rate is patterns removed per second.
  state.SetItemsProcessed(state.iterations() * kPatterns);
}
BENCHMARK(BM_SublistRemove)->ArgName("pooled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SubjectParse(benchmark::State& state) {
  uint8_t out[VEXA_SUBJECT_BUFFER_SIZE];
  for (auto _ : state) {
    benchmark::DoNotOptimize(_vexaSubject_InitFromString(out, sizeof out, "ORDERS.EU.new.1234"));
  }
}
BENCHMARK(BM_SubjectParse);

void BM_SubjectToString(benchmark::State& state) {
  // Parsed once before the loop, so only the conversion back to text is timed.
  Subject s = parse("ORDERS.EU.new.1234");
  char out[VEXA_SUBJECT_BUFFER_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(_vexaSubject_ToString(out, sizeof out, s.bytes));
}
BENCHMARK(BM_SubjectToString);

void BM_SubjectMatches(benchmark::State& state) {
  Subject s = parse("ORDERS.EU.new.1234");
  // Argument 0 tests the subject against its own text; argument 1 puts "*" opposite EU and ">"
  // opposite 1234.
  Subject p = parse(state.range(0) == 0 ? "ORDERS.EU.new.1234" : "ORDERS.*.new.>");
  for (auto _ : state) benchmark::DoNotOptimize(_vexaSubject_Matches(s.bytes, p.bytes));
}
BENCHMARK(BM_SubjectMatches)->ArgName("wildcard")->Arg(0)->Arg(1);

}  // namespace
// This defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
