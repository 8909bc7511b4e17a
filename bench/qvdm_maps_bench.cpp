// The lookups of a daemon-manager subject map on the publishing and
// subscribing paths: the entry of a published subject and the entry list
// of a subscription, on a map of a few hundred ranked entries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qvdm_internal.h"
#include "qvdm_maps.h"

namespace {

using vexa::qvd::MapEntry;
using vexa::qvd::SubjectMap;

// A map with `count` entries "S<n>.>" of rank n % 7, plus "S<n>.X" of
// rank 0 for every tenth n.
SubjectMap buildMap(int count) {
  vexaMsg map = nullptr;
  vexaMsg_Create(&map);
  vexaMsg_AddU16Ex(map, "pn", 7700, 0);
  vexaMsg_AddU32Ex(map, "v", 1, 0);
  vexaMsg_AddStringEx(map, "dulg", "239.1.1.1", 0);
  vexaMsg_AddStringEx(map, "dslg", "239.1.1.2", 0);
  // The handles gathered here stay owned by this function until they are destroyed below, after
  // the array has been added.
  std::vector<vexaMsg> elements;
  auto add = [&](const std::string& subject, int rank, int n) {
    vexaMsg element = nullptr;
    vexaMsg_Create(&element);
    vexaMsg_AddStringEx(element, "s", subject.c_str(), 0);
    // Splitting n by 250 keeps the last octet at 249 or less: n = 299 gives 239.2.1.49. Both
    // entries of one n share a group.
    const std::string group = "239.2." + std::to_string(n / 250) + "." + std::to_string(n % 250);
    vexaMsg_AddStringEx(element, "lg", group.c_str(), 0);
    vexaMsg_AddI32Ex(element, "r", rank, 0);
    elements.push_back(element);
  };
  // A count of 300 makes 330 elements, the extra 30 being S0.X, S10.X and so on up to S290.X.
  for (int n = 0; n < count; ++n) {
    // Ranks here run from 1 to 7, so rank 0 stays with the .X entries: S10.> gets 10 % 7 + 1 = 4.
    add("S" + std::to_string(n) + ".>", n % 7 + 1, n);
    if (n % 10 == 0) add("S" + std::to_string(n) + ".X", 0, n);
  }
  vexaMsg_AddMsgArrayEx(map, "sm", elements.data(), static_cast<uint32_t>(elements.size()), 0);
  for (vexaMsg element : elements) vexaMsg_Destroy(element);
  SubjectMap parsed;
  if (vexa::qvd::qvdmParseSubjectMap(map, &parsed) != VEXA_SUCCESS)
    vexa::qvd::freeSubjectMap(parsed);
  vexaMsg_Destroy(map);
  return parsed;
}

// Converts the text once, ahead of the timed loops, into the byte form that the lookups take
// through data().
std::vector<unsigned char> subject(const std::string& text) {
  std::vector<unsigned char> bytes(VEXA_SUBJECT_BUFFER_SIZE);
  _vexaSubject_InitFromString(bytes.data(), static_cast<int32_t>(bytes.size()), text.c_str());
  return bytes;
}

void BM_EntryForPublishedSubject(benchmark::State& state) {
  SubjectMap map = buildMap(static_cast<int>(state.range(0)));
  if (map.table == nullptr) return state.SkipWithError("the map did not parse");
  // With 300 entries, S10.X fits both S10.> and S10.X, S17.Y.Z fits S17.> alone and T.U fits
  // nothing. With 10 the map ends at S9, so none of the three fits.
  const std::vector<std::vector<unsigned char>> subjects = {subject("S10.X"), subject("S17.Y.Z"),
                                                            subject("T.U")};
  size_t i = 0;
  for (auto _ : state) {
    // Taking the subjects in turn makes the reported time an average over the three.
    MapEntry entry = map.table->entryForSubject(subjects[i++ % subjects.size()].data());
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
  vexa::qvd::freeSubjectMap(map);
}
BENCHMARK(BM_EntryForPublishedSubject)->Arg(10)->Arg(300);

void BM_ListForSubscription(benchmark::State& state) {
  SubjectMap map = buildMap(static_cast<int>(state.range(0)));
  if (map.table == nullptr) return state.SkipWithError("the map did not parse");
  // With 300 entries this overlaps both S10.> (rank 4) and S10.X (rank 0).
  const std::vector<unsigned char> wildcard = subject("S10.*");
  // Declared outside the loop so that constructing and destroying the vector is not timed.
  std::vector<MapEntry> entries;
  for (auto _ : state) {
    vexa::qvd::qvdmMapListForSubject(*map.table, wildcard.data(), &entries);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations());
  vexa::qvd::freeSubjectMap(map);
}
BENCHMARK(BM_ListForSubscription)->Arg(10)->Arg(300);

}  // namespace

BENCHMARK_MAIN();
