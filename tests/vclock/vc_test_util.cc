/*
 * Turns clocks into text and back for tests, checks their layout, and swaps the library's
 * allocation hooks for counting ones. The formatting helpers size a string, let the library fill
 * it, then trim it to the reported length. The hooks carry no context argument, so the static do_
 * functions reach their instance through current_, and one tracker may be alive at a time.
 */
#include "tests/vclock/vc_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vctest {

std::string printable(const vc_t* vc) {
    // The result is the full length even for cut text, so the buffer must fit everything; an entry
    // such as "(31,2047)->281474976710655," takes 27 of its 64 bytes.
    size_t size = 64u * vc_num_entries(vc) + 4;
    std::string out(size, '\0');
    int len = vc_print_impl(vc, &out[0], size);
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string compact(const vc_t* vc) {
    size_t size = 4u + 18u * vc_num_entries(vc) + 1;
    std::string out(size, '\0');
    int len = vc_str(vc, &out[0], size);
    if (len < 0) return "<vc_str failed>";
    out.resize(static_cast<size_t>(len));
    return out;
}

std::vector<uint64_t> entries_of(const vc_t* vc) {
    const uint64_t* e = vc_entries(vc);
    return std::vector<uint64_t>(e, e + vc_num_entries(vc));
}

bool well_formed(const vc_t* vc) {
    uint16_t n = vc_num_entries(vc);
    Form f = form_of(vc);
    if (n == 0) return f == Form::kEmpty;
    if ((n <= 2) != (f == Form::kInline)) return false;
    if (f == Form::kInline && n == 1 && vc->words[1] != 0) return false;
    const uint64_t* e = vc_entries(vc);
    for (uint16_t i = 0; i < n; ++i) {
        if (TALLYCLOCK_ENTRY_ID(e[i]) == 0) return false;
        // Compares ids, not whole entries, because the clock fills the higher bits: id 5 at clock
        // 9 is numerically above id 6 at clock 1, yet correctly precedes it. Equality fails too,
        // which rejects duplicates.
        if (i > 0 && TALLYCLOCK_ENTRY_ID(e[i]) <= TALLYCLOCK_ENTRY_ID(e[i - 1])) return false;
    }
    return true;
}

int parse_compact(vc_t* vc, const std::string& text) {
    // Exactly sized, no terminator: a read past the length is a heap overflow under ASan.
    std::unique_ptr<char[]> exact(new char[text.empty() ? 1 : text.size()]);
    memcpy(exact.get(), text.data(), text.size());
    return vc_from_str(vc, exact.get(), text.size());
}

int scan_printable(vc_t* vc, const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return vc_scan_string(vc, copy.get());
}

std::string format_clock(const char* format, const vc_t* vc) {
    // The first pass only measures; the second needs one extra byte for the terminator, or the
    // last character would be lost.
    int len = snprintf(nullptr, 0, format, vc);
    if (len < 0) return "<printf failed>";
    std::string out(static_cast<size_t>(len) + 1, '\0');
    snprintf(&out[0], out.size(), format, vc);
    out.resize(static_cast<size_t>(len));
    return out;
}

TrackingAllocator* TrackingAllocator::current_ = nullptr;

TrackingAllocator::TrackingAllocator(long fail_after)
    : saved_malloc_(vc_malloc),
      saved_calloc_(vc_calloc),
      saved_realloc_(vc_realloc),
      saved_free_(vc_free),
      fail_after_(fail_after) {
    // Set before the hooks are switched, since they dereference it. The initialisers have already
    // saved the previous hooks.
    current_ = this;
    tallyclock_replace_allocator(do_malloc, do_calloc, do_realloc, do_free);
}

TrackingAllocator::~TrackingAllocator() {
    tallyclock_replace_allocator(saved_malloc_, saved_calloc_, saved_realloc_, saved_free_);
    current_ = nullptr;
}

bool TrackingAllocator::may_allocate() {
    // A negative limit never refuses. With 2, two requests pass and all later ones fail, because
    // refusals leave allocations_ at 2. Reallocations count as well.
    if (fail_after_ >= 0 && static_cast<long>(allocations_) >= fail_after_) {
        ++refused_;
        return false;
    }
    ++allocations_;
    return true;
}

void* TrackingAllocator::do_malloc(size_t size) {
    if (!current_->may_allocate()) return nullptr;
    void* p = malloc(size);
    current_->live_[p] = size;
    return p;
}

void* TrackingAllocator::do_calloc(size_t count, size_t size) {
    if (!current_->may_allocate()) return nullptr;
    void* p = calloc(count, size);
    current_->live_[p] = count * size;
    return p;
}

void* TrackingAllocator::do_realloc(void* ptr, size_t size) {
    if (ptr != nullptr && current_->live_.count(ptr) == 0) {
        ++current_->unknown_frees_;
        return nullptr;
    }
    if (!current_->may_allocate()) return nullptr;
    void* p = realloc(ptr, size);
    // A failed realloc leaves the old block valid, so its record stays.
    if (p == nullptr) return nullptr;
    // Erased before the insert because realloc may return the same address, and the reverse order
    // would drop the new record.
    if (ptr != nullptr) current_->live_.erase(ptr);
    current_->live_[p] = size;
    return p;
}

void TrackingAllocator::do_free(void* ptr) {
    if (ptr == nullptr) return;
    auto it = current_->live_.find(ptr);
    // Unknown pointers, including blocks obtained before the tracker was installed, are counted
    // but not freed, so a double free shows up in a counter instead of corrupting the heap.
    if (it == current_->live_.end()) {
        ++current_->unknown_frees_;
        return;
    }
    current_->live_.erase(it);
    free(ptr);
}

}  // namespace vctest
