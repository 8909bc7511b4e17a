// Message costs: building and reading a typical message, zero-copy creation
// over a received buffer, field lookup by name, and the text form.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vexa_internal.h"

namespace {

// Ten fields of the kinds an application publishes.
void addTenFields(vexaMsg message) {
  // Each field passes 0 as its identifier, so these fields are looked up by name or index.
  vexaMsg_AddStringEx(message, "symbol", "VEXA", 0);
  vexaMsg_AddF64Ex(message, "bid", 101.25, 0);
  vexaMsg_AddF64Ex(message, "ask", 101.5, 0);
  vexaMsg_AddI32Ex(message, "bidSize", 300, 0);
  vexaMsg_AddI32Ex(message, "askSize", 500, 0);
  vexaMsg_AddU64Ex(message, "sequence", 123456789, 0);
  vexaMsg_AddBoolEx(message, "open", 1, 0);
  vexaMsgDateTime now{1765800000, 250000000};
  vexaMsg_AddDateTimeEx(message, "time", &now, 0);
  vexaMsg_AddStringEx(message, "venue", "XNYS", 0);
  const int32_t levels[] = {1, 2, 3, 4};
  vexaMsg_AddI32ArrayEx(message, "levels", levels, 4, 0);
}

// Returns a copy, so callers can destroy the message and keep the bytes, as both decoding
// benchmarks do.
std::vector<unsigned char> wireOf(vexaMsg message) {
  const void* bytes;
  uint32_t size;
  vexaMsg_GetAsBytes(message, &bytes);
  vexaMsg_GetByteSize(message, &size);
  auto* begin = static_cast<const unsigned char*>(bytes);
  return std::vector<unsigned char>(begin, begin + size);
}

// Creating and destroying the message are inside the loop, so the figure covers its whole life and
// not just the adding of fields.
void BM_EncodeTenFields(benchmark::State& state) {
  for (auto _ : state) {
    vexaMsg message;
    vexaMsg_Create(&message);
    addTenFields(message);
    const void* bytes;
    vexaMsg_GetAsBytes(message, &bytes);
    benchmark::DoNotOptimize(bytes);
    vexaMsg_Destroy(message);
  }
}
BENCHMARK(BM_EncodeTenFields);

void BM_DecodeTenFields(benchmark::State& state) {
  vexaMsg source;
  vexaMsg_Create(&source);
  addTenFields(source);
  // Encoded once, outside the loop, so only reading is timed.
  std::vector<unsigned char> wire = wireOf(source);
  vexaMsg_Destroy(source);
  for (auto _ : state) {
    vexaMsg message;
    _vexaMsg_CreateFromBytesChecked(&message, wire.data(), wire.size());
    uint32_t count;
    vexaMsg_GetNumFields(message, &count);
    // Visits every field by index, so the cost covers the full message and not just its creation.
    for (uint32_t i = 0; i < count; ++i) {
      vexaMsgField field;
      vexaMsg_GetFieldByIndex(message, &field, i);
      benchmark::DoNotOptimize(field);
    }
    vexaMsg_Destroy(message);
  }
}
BENCHMARK(BM_DecodeTenFields);

void BM_CreateFromBufferAndFirstLookup(benchmark::State& state) {
  vexaMsg source;
  vexaMsg_Create(&source);
  addTenFields(source);
  std::vector<unsigned char> wire = wireOf(source);
  vexaMsg_Destroy(source);
  // One buffer serves all iterations. The benchmark keeps its own hold on it until the release
  // after the loop, while messages over it come and go.
  vexaBuffer* buffer = _vexaBuffer_Create(wire.size());
  std::copy(wire.begin(), wire.end(), buffer->data);
  for (auto _ : state) {
    vexaMsg message;
    _vexaMsg_CreateFromBuffer(&message, buffer, 0);
    double bid;
    // A single lookup for each new message, so whatever the first lookup costs is paid in every
    // iteration. "bid" is the second of the ten fields.
    vexaMsg_GetF64Ex(message, "bid", &bid, 0);
    benchmark::DoNotOptimize(bid);
    vexaMsg_Destroy(message);
  }
  _vexaBuffer_Release(buffer);
}
BENCHMARK(BM_CreateFromBufferAndFirstLookup);

void BM_LookupByName(benchmark::State& state) {
  const int fields = static_cast<int>(state.range(0));
  vexaMsg message;
  vexaMsg_Create(&message);
  for (int i = 0; i < fields; ++i)
    vexaMsg_AddI32Ex(message, ("field" + std::to_string(i)).c_str(), i, 0);
  // The name is built before the loop to keep string work out of the timing. With 16 fields it is
  // "field15", with 100 it is "field99".
  const std::string last = "field" + std::to_string(fields - 1);
  for (auto _ : state) {
    int32_t value;
    vexaMsg_GetI32Ex(message, last.c_str(), &value, 0);
    benchmark::DoNotOptimize(value);
  }
  vexaMsg_Destroy(message);
  state.SetLabel("the last of the fields");
}
BENCHMARK(BM_LookupByName)->Arg(16)->Arg(100);

// Identifiers run from 1 to 100, one above the field's index, so none is the 0 that the other
// benchmarks pass along with a name.
void BM_LookupById(benchmark::State& state) {
  vexaMsg message;
  vexaMsg_Create(&message);
  for (int i = 0; i < 100; ++i)
    vexaMsg_AddI32Ex(message, ("field" + std::to_string(i)).c_str(), i, i + 1);
  for (auto _ : state) {
    int32_t value;
    // The null name leaves the identifier to select the field: 100 belongs to "field99", the last
    // one added, whose value is 99.
    vexaMsg_GetI32Ex(message, nullptr, &value, 100);
    benchmark::DoNotOptimize(value);
  }
  vexaMsg_Destroy(message);
}
BENCHMARK(BM_LookupById);

void BM_ConvertToStringTwentyFields(benchmark::State& state) {
  vexaMsg message;
  vexaMsg_Create(&message);
  addTenFields(message);
  // The second call repeats the same ten names, so the message has twenty fields with each name
  // twice.
  addTenFields(message);
  for (auto _ : state) {
    // One message is converted again and again, so each conversion is bracketed by mark and clear,
    // and the cost of both is part of the figure.
    vexaMsg_MarkReferences(message);
    const char* text;
    vexaMsg_ConvertToString(message, &text);
    benchmark::DoNotOptimize(text);
    vexaMsg_ClearReferences(message);
  }
  vexaMsg_Destroy(message);
}
BENCHMARK(BM_ConvertToStringTwentyFields);

}  // namespace

BENCHMARK_MAIN();
