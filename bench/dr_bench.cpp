// Costs of the record store: appends and updates of 100-byte and 10 kB
// records with and without write-through, the open of a store of 100,000
// records (the recovery scan), and the free-space map's allocation cycle
// (find a fit, place a version, give the blocks back) against the number of
// free extents. Store files go to a directory under $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dr_internal.h"
#include "dr_space.h"
#include "vexa_internal.h"

namespace {

using vexa::dr::DrExtent;
using vexa::dr::DrPlacement;
using vexa::dr::DrSpace;

class Directory {
 public:
  Directory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vexa-dr-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~Directory() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

uint32_t flagsFor(int64_t writeThrough) {
  return VEXA_DR_CREATE | (writeThrough != 0 ? VEXA_DR_WRITE_THROUGH : 0);
}

// A new store with the benchmark's write-through argument; none (and the
// benchmark skipped) when it cannot be opened.
vexaDr* openStore(benchmark::State& state, const std::string& path) {
  vexaDr* store = nullptr;
  if (_vexaDr_Open(&store, path.c_str(), flagsFor(state.range(1))) == VEXA_SUCCESS) return store;
  state.SkipWithError("open failed");
  return nullptr;
}

// Record lengths 100 and 10240, each without and with write-through.
void lengthsAndWriteThrough(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseRealTime()
      ->ArgNames({"bytes", "writeThrough"})
      ->Args({100, 0})
      ->Args({10240, 0})
      ->Args({100, 1})
      ->Args({10240, 1});
}

// Args: record length, write-through.
void BM_Append(benchmark::State& state) {
  Directory directory;
  vexaDr* store = openStore(state, directory.file("store"));
  if (store == nullptr) return;
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  auto length = static_cast<int32_t>(data.size());
  for (auto _ : state) {
    uint64_t id;
    if (_vexaDr_Append(store, &id, data.data(), length, 1) != VEXA_SUCCESS) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * length);
  _vexaDr_Close(store);
}
BENCHMARK(BM_Append)->Apply(lengthsAndWriteThrough);

// Updates round a store of 1000 records, each to the same length.
void BM_Update(benchmark::State& state) {
  Directory directory;
  vexaDr* store = openStore(state, directory.file("store"));
  if (store == nullptr) return;
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  auto length = static_cast<int32_t>(data.size());
  std::vector<uint64_t> ids(1000);
  for (uint64_t& id : ids) _vexaDr_Append(store, &id, data.data(), length, 1);
  size_t next = 0;
  for (auto _ : state) {
    data[0] = static_cast<unsigned char>(next);
    if (_vexaDr_Update(store, ids[next], data.data(), length) != VEXA_SUCCESS) {
      state.SkipWithError("update failed");
      break;
    }
    next = (next + 1) % ids.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * length);
  _vexaDr_Close(store);
}
BENCHMARK(BM_Update)->Apply(lengthsAndWriteThrough);

// Opening a store of 100,000 records of 100 bytes, every other one updated
// once (so that the scan also meets old copies) and one in ten deleted.
void BM_Reopen(benchmark::State& state) {
  Directory directory;
  std::string path = directory.file("store");
  vexaDr* store = nullptr;
  if (_vexaDr_Open(&store, path.c_str(), VEXA_DR_CREATE) != VEXA_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<unsigned char> data(100, 0x5A);
  std::vector<uint64_t> ids(100000);
  for (uint64_t& id : ids) _vexaDr_Append(store, &id, data.data(), 100, 1);
  for (size_t i = 0; i < ids.size(); i += 2) _vexaDr_Update(store, ids[i], data.data(), 100);
  for (size_t i = 1; i < ids.size(); i += 10) _vexaDr_Delete(store, ids[i]);
  _vexaDr_Close(store);
  for (auto _ : state) {
    if (_vexaDr_Open(&store, path.c_str(), 0) != VEXA_SUCCESS) {
      state.SkipWithError("reopen failed");
      break;
    }
    state.PauseTiming();
    _vexaDr_Close(store);
    state.ResumeTiming();
  }
  state.counters["fileMB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_Reopen)->Unit(benchmark::kMillisecond)->Iterations(10);

void ignoreGone(void*, uint64_t) {}
void ignoreMoved(void*, uint64_t, uint32_t) {}

// The map alone, with N free extents of 1 to 64 blocks (live blocks between
// them): find the best fit for 1 to 32 blocks, place a version there, give
// its blocks back. Every extent holds a tombstone now and then, so that
// placements also pack tombstones.
void BM_AllocationCycle(benchmark::State& state) {
  auto extents = static_cast<uint32_t>(state.range(0));
  DrSpace* space =
      vexa::dr::_vexaDrSpace_Create(vexa::dr::kSpaceCapacity, {ignoreGone, ignoreMoved, nullptr});
  std::mt19937 random(1);
  for (uint32_t i = 0; i < extents; ++i) {
    uint32_t start = 1 + i * 100;
    uint32_t size = 1 + random() % 64;
    vexa::dr::_vexaDrSpace_AddExtent(space, 300 + i, start, size, false, nullptr);
    if (i % 8 == 0) {
      vexa::dr::DrPiece* held;
      vexa::dr::_vexaDrSpace_AddExtent(space, 300 + i, start + size, 1, true, &held);
    }
  }
  for (auto _ : state) {
    uint32_t n = 1 + random() % 32;
    vexa::dr::_vexaDrSpace_Reserve(space);
    DrExtent* extent = vexa::dr::_vexaDrSpace_FindFit(space, n);
    DrPlacement placement;
    if (extent == nullptr || !vexa::dr::_vexaDrSpace_Plan(extent, n, &placement)) continue;
    vexa::dr::_vexaDrSpace_Commit(space, extent, placement);
    vexa::dr::_vexaDrSpace_AddExtent(space, 0, placement.versionBlock(), n, false, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  vexa::dr::_vexaDrSpace_Destroy(space);
}
BENCHMARK(BM_AllocationCycle)->RangeMultiplier(10)->Range(100, 1000000);

}  // namespace

BENCHMARK_MAIN();
