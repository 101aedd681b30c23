// Helpers of the tallyclock tests: clocks built from (replica, shard, clock) triples, their forms
// and texts, and allocators that the library's hooks can be pointed at (counting, failing).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "vclock/tallyclock.h"

namespace vctest {

struct E {
    unsigned replica;
    unsigned shard;
    uint64_t clock;
};

inline uint64_t entry(unsigned replica, unsigned shard, uint64_t clock) {
    return TALLYCLOCK_ENTRY(TALLYCLOCK_ID(replica, shard), clock);
}

enum class Form { kEmpty, kInline, kHeap };

// Form as the library defines it: a non-zero id in word 0 is inline, else a count field is heap.
inline Form form_of(const vc_t* vc) {
    if ((vc->words[0] & 0xffff) != 0) return Form::kInline;
    if ((vc->words[0] >> 48) != 0) return Form::kHeap;
    return vc->words[1] == 0 ? Form::kEmpty : Form::kInline;
}

// An owned clock for tests; destroyed with the library.
class Clock {
public:
    Clock() { vc_init(&vc_); }
    Clock(std::initializer_list<E> entries) {
        vc_init(&vc_);
        for (const E& e : entries) vc_set_shard_entry(&vc_, entry(e.replica, e.shard, e.clock));
    }
    explicit Clock(const std::vector<E>& entries) {
        vc_init(&vc_);
        for (const E& e : entries) vc_set_shard_entry(&vc_, entry(e.replica, e.shard, e.clock));
    }
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    ~Clock() { vc_destroy(&vc_); }

    vc_t* get() { return &vc_; }
    const vc_t* get() const { return &vc_; }
    operator vc_t*() { return &vc_; }
    operator const vc_t*() const { return &vc_; }

private:
    vc_t vc_;
};

std::string printable(const vc_t* vc);
std::string compact(const vc_t* vc);
std::vector<uint64_t> entries_of(const vc_t* vc);
// True when the clock is in a form the library produces: sorted unique non-zero ids, inline for one
// or two entries, heap for three or more.
bool well_formed(const vc_t* vc);
// vc_from_str over an exactly sized copy without terminator, so that a read past `text` is caught.
int parse_compact(vc_t* vc, const std::string& text);
// vc_scan_string over an exactly sized terminated copy.
int scan_printable(vc_t* vc, const std::string& text);
// snprintf with a runtime format (the "%v"/"%V" conversions are unknown to the compiler's checks).
std::string format_clock(const char* format, const vc_t* vc);

// Installs itself in the library's hooks for its lifetime and tracks every block: each free must
// match a live allocation. With fail_after set, every allocation after that many succeeds no more.
class TrackingAllocator {
public:
    explicit TrackingAllocator(long fail_after = -1);
    ~TrackingAllocator();

    size_t allocations() const { return allocations_; }
    size_t live() const { return live_.size(); }
    size_t unknown_frees() const { return unknown_frees_; }
    size_t refused() const { return refused_; }

private:
    static void* do_malloc(size_t size);
    static void* do_calloc(size_t count, size_t size);
    static void* do_realloc(void* ptr, size_t size);
    static void do_free(void* ptr);
    bool may_allocate();

    static TrackingAllocator* current_;
    void* (*saved_malloc_)(size_t);
    void* (*saved_calloc_)(size_t, size_t);
    void* (*saved_realloc_)(void*, size_t);
    void (*saved_free_)(void*);
    long fail_after_;
    size_t allocations_ = 0;
    size_t unknown_frees_ = 0;
    size_t refused_ = 0;
    std::map<void*, size_t> live_;
};

}  // namespace vctest
