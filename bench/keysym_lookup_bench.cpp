// Cost of the linear keysym lookups that key remapping and the input
// stream make per event.
#include <benchmark/benchmark.h>

#include "platform/keysyms.h"

static void BM_StringToKeysymLast(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(XStringToKeysym("Pointer_DfltBtnPrev"));
}
BENCHMARK(BM_StringToKeysymLast);

static void BM_KeysymToStringCommon(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(XKeysymToString(0xff0d));
}
BENCHMARK(BM_KeysymToStringCommon);

static void BM_StringToKeysymMissing(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(XStringToKeysym("NoSuchKeysymName"));
}
BENCHMARK(BM_StringToKeysymMissing);
