// bench_resp_reader: the incremental RESP reader against hiredis's reader on the same corpora.
//   small: a replication stream of SET, HSET, INCR and ZADD requests with 16-64 byte keys and
//          values, encoded the way a source propagates them;
//   large: SET requests whose values are bulks of 64 KiB to 16 MiB.
// Our reader runs with the source syncer's table (pass-through, bulk start and end, request end,
// fill from memory); hiredis's reader is fed the same bytes in pieces of the same size and every
// reply is taken and freed. After the Google Benchmark table, one line per corpus:
//   "<corpus> ours_req_s=<n> hiredis_req_s=<n> ratio=<r> ours_gb_s=<g>"
// The allocs_per_req counter counts calls of malloc, calloc and realloc during the measured loop.
#include <benchmark/benchmark.h>
#include <hiredis/read.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dumpkit/resp_reader.h"

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t m);
void* __libc_realloc(void* p, size_t n);
}

namespace {
std::atomic<unsigned long> g_allocs{0};
}

// Counting allocator entry points; the memory itself is the C library's.
extern "C" void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

std::string request(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args) out += bulk(a);
    return out;
}

struct Corpus {
    std::string bytes;
    size_t requests = 0;
};

std::string text(std::mt19937& rng, size_t minLen, size_t maxLen) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789:_-";
    size_t n = std::uniform_int_distribution<size_t>(minLen, maxLen)(rng);
    std::string s(n, ' ');
    for (char& c : s) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    return s;
}

const Corpus& smallCorpus() {
    static const Corpus c = [] {
        Corpus out;
        std::mt19937 rng(42);
        while (out.requests < 20000) {
            switch (rng() % 4) {
            case 0:
                out.bytes += request({"SET", text(rng, 16, 64), text(rng, 16, 64)});
                break;
            case 1:
                out.bytes += request({"HSET", text(rng, 16, 64), text(rng, 16, 64), text(rng, 16, 64)});
                break;
            case 2:
                out.bytes += request({"INCR", text(rng, 16, 64)});
                break;
            default:
                out.bytes += request({"ZADD", text(rng, 16, 64), std::to_string(rng() % 100000), text(rng, 16, 64)});
                break;
            }
            out.requests++;
        }
        return out;
    }();
    return c;
}

const Corpus& largeCorpus() {
    static const Corpus c = [] {
        Corpus out;
        for (size_t size = 64 << 10; size <= (16u << 20); size *= 2) {
            out.bytes += request({"SET", "key:" + std::to_string(size), std::string(size, 'v')});
            out.requests++;
        }
        return out;
    }();
    return c;
}

// The source syncer's use of the reader, with the work of its callbacks reduced to counting.
struct Sink {
    const std::string* in = nullptr;
    size_t at = 0;
    size_t passed = 0;
    size_t ends = 0;
    long long lastSize = 0;
};

int onPass(void* ctx, const char*, size_t len) {
    static_cast<Sink*>(ctx)->passed += len;
    return 1;
}
size_t onFill(void* ctx, char* buf, size_t cap) {
    Sink* s = static_cast<Sink*>(ctx);
    size_t n = std::min(cap, s->in->size() - s->at);
    memcpy(buf, s->in->data() + s->at, n);
    s->at += n;
    return n;
}
int onBulkStart(void* ctx, int, long long, long long, long long size) {
    static_cast<Sink*>(ctx)->lastSize = size;
    return 1;
}
int onBulkEnd(void*) { return 1; }
int onEnd(void* ctx) {
    static_cast<Sink*>(ctx)->ends++;
    return 1;
}
int onError(void*, const char*) { return 1; }

const ulmo_callbacks_t kSourceTable = {onError, onError, onEnd, onPass, onFill, onBulkStart, onBulkEnd, nullptr};

void ours(benchmark::State& state, const Corpus& corpus) {
    auto reader = std::make_unique<ulmo_reader_t>();
    Sink sink;
    sink.in = &corpus.bytes;
    reader->ctx = &sink;
    reader->cbs = &kSourceTable;
    unsigned long allocs = g_allocs.load();
    for (auto _ : state) {
        sink.at = 0;
        // The corpus ends at a request boundary, so the state carries over to the next pass.
        if (non_block_read_ulmo(reader.get()) != ULMO_NEED_INPUT) state.SkipWithError("reader failed");
        benchmark::DoNotOptimize(sink.passed);
    }
    allocs = g_allocs.load() - allocs;
    if (sink.ends != corpus.requests * state.iterations()) state.SkipWithError("requests lost");
    state.SetBytesProcessed(static_cast<int64_t>(corpus.bytes.size() * state.iterations()));
    state.counters["req_s"] = benchmark::Counter(static_cast<double>(corpus.requests * state.iterations()),
                                                 benchmark::Counter::kIsRate);
    state.counters["allocs_per_req"] =
        static_cast<double>(allocs) / static_cast<double>(corpus.requests * state.iterations());
}

void hiredis(benchmark::State& state, const Corpus& corpus) {
    redisReader* reader = redisReaderCreate();
    size_t replies = 0;
    unsigned long allocs = g_allocs.load();
    for (auto _ : state) {
        for (size_t at = 0; at < corpus.bytes.size(); at += ULMO_WBUFF_SIZE) {
            size_t n = std::min<size_t>(ULMO_WBUFF_SIZE, corpus.bytes.size() - at);
            redisReaderFeed(reader, corpus.bytes.data() + at, n);
            void* reply = nullptr;
            while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply) {
                freeReplyObject(reply);
                replies++;
            }
        }
    }
    allocs = g_allocs.load() - allocs;
    redisReaderFree(reader);
    if (replies != corpus.requests * state.iterations()) state.SkipWithError("replies lost");
    state.SetBytesProcessed(static_cast<int64_t>(corpus.bytes.size() * state.iterations()));
    state.counters["req_s"] = benchmark::Counter(static_cast<double>(corpus.requests * state.iterations()),
                                                 benchmark::Counter::kIsRate);
    state.counters["allocs_per_req"] =
        static_cast<double>(allocs) / static_cast<double>(corpus.requests * state.iterations());
}

void BM_ours_small(benchmark::State& s) { ours(s, smallCorpus()); }
void BM_hiredis_small(benchmark::State& s) { hiredis(s, smallCorpus()); }
void BM_ours_large(benchmark::State& s) { ours(s, largeCorpus()); }
void BM_hiredis_large(benchmark::State& s) { hiredis(s, largeCorpus()); }
BENCHMARK(BM_ours_small);
BENCHMARK(BM_hiredis_small);
BENCHMARK(BM_ours_large);
BENCHMARK(BM_hiredis_large);

// Keeps the rates of each run for the summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            Rates& x = mRates[r.benchmark_name()];
            auto req = r.counters.find("req_s");
            auto bytes = r.counters.find("bytes_per_second");
            if (req != r.counters.end()) x.reqPerSec = req->second.value;
            if (bytes != r.counters.end()) x.bytesPerSec = bytes->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() {
        for (const char* corpus : {"small", "large"}) {
            const Rates& o = mRates[std::string("BM_ours_") + corpus];
            const Rates& h = mRates[std::string("BM_hiredis_") + corpus];
            printf("%s ours_req_s=%.0f hiredis_req_s=%.0f ratio=%.2f ours_gb_s=%.2f\n", corpus, o.reqPerSec,
                   h.reqPerSec, h.reqPerSec > 0 ? o.reqPerSec / h.reqPerSec : 0.0, o.bytesPerSec / 1e9);
        }
    }

private:
    struct Rates {
        double reqPerSec = 0;
        double bytesPerSec = 0;
    };
    std::map<std::string, Rates> mRates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
