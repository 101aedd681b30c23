// Costs of the clock operations the peer syncer runs per negotiation and per peer reply: the
// masked comparison, the maximum fold of per-shard clocks and the compact-text reader. Each walks
// the entries once, so the time per call grows linearly with the entry count.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vclock/tallyclock.h"

namespace {

// A clock of n entries with ids 1..n (shards of replicas 0, 1, ...) and clock = id * step.
void fill(vc_t* vc, int64_t n, uint64_t step) {
    vc_init(vc);
    for (int64_t id = 1; id <= n; ++id) vc_set_shard_entry(vc, TALLYCLOCK_ENTRY(id, uint64_t(id) * step));
}

void BM_CompareWithMask(benchmark::State& state) {
    vc_t a, b;
    fill(&a, state.range(0), 3);
    fill(&b, state.range(0), 3);
    // Equal up to the last entry: the walk reaches the end.
    const uint64_t* last = vc_entries(&b) + vc_num_entries(&b) - 1;
    vc_set_shard_entry(&b, TALLYCLOCK_ENTRY(TALLYCLOCK_ENTRY_ID(*last), TALLYCLOCK_ENTRY_CLOCK(*last) + 1));
    for (auto _ : state) benchmark::DoNotOptimize(vc_compare_with_mask(&a, &b, 0, 0xffffffffull));
    state.SetComplexityN(state.range(0));
    vc_destroy(&a);
    vc_destroy(&b);
}

void BM_OvcMaxCalc(benchmark::State& state) {
    // The same ids on both sides, as in the per-shard replies of one peer: no entry is added, and
    // after the first call the fold leaves the clock as it is.
    vc_t acc, other;
    fill(&acc, state.range(0), 2);
    fill(&other, state.range(0), 3);
    for (auto _ : state) {
        ovc_max_calc(&acc, 31, &other);
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(state.range(0));
    vc_destroy(&acc);
    vc_destroy(&other);
}

void BM_VcFromStr(benchmark::State& state) {
    vc_t source, parsed;
    fill(&source, state.range(0), 0x10001);
    std::string text(4 + 18 * size_t(state.range(0)) + 1, '\0');
    text.resize(size_t(vc_str(&source, &text[0], text.size())));
    vc_init(&parsed);
    for (auto _ : state) benchmark::DoNotOptimize(vc_from_str(&parsed, text.data(), text.size()));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    vc_destroy(&source);
    vc_destroy(&parsed);
}

BENCHMARK(BM_CompareWithMask)->Arg(2)->Arg(32)->Arg(2048)->Complexity(benchmark::oN);
BENCHMARK(BM_OvcMaxCalc)->Arg(2)->Arg(32)->Arg(2048)->Complexity(benchmark::oN);
BENCHMARK(BM_VcFromStr)->Arg(2)->Arg(32)->Arg(2048)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
