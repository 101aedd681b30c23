// libFuzzer target for the readers of clock text that peers send: the compact form (vc_from_str,
// ovc_from_str) and the printable form (vc_scan_string). A reader either refuses with an empty
// clock or produces a clock in a valid form that writes back and reads again to the same entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vclock/tallyclock.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void check_well_formed(const vc_t* vc) {
    uint16_t n = vc_num_entries(vc);
    const uint64_t* e = vc_entries(vc);
    for (uint16_t i = 0; i < n; ++i) {
        check(TALLYCLOCK_ENTRY_ID(e[i]) != 0);
        check(i == 0 || TALLYCLOCK_ENTRY_ID(e[i]) > TALLYCLOCK_ENTRY_ID(e[i - 1]));
    }
}

bool same_entries(const vc_t* a, const vc_t* b) {
    uint16_t n = vc_num_entries(a);
    return n == vc_num_entries(b) && memcmp(vc_entries(a), vc_entries(b), n * sizeof(uint64_t)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    vc_t vc, back;
    vc_init(&vc);
    vc_init(&back);

    if (vc_from_str(&vc, text, size) == 0) {
        check_well_formed(&vc);
        std::string out(4 + 18 * size_t(vc_num_entries(&vc)) + 1, '\0');
        int len = ovc_str(&vc, &out[0], out.size());
        check(len >= 0);
        check(ovc_from_str(&back, out.data(), size_t(len)) == 0);
        check(same_entries(&vc, &back));
    } else {
        check(vc_is_empty(&vc));
    }

    std::string terminated(text, size);
    int read = vc_scan_string(&vc, terminated.c_str());
    if (read >= 0) {
        check_well_formed(&vc);
        check(size_t(read) <= size && terminated[size_t(read) - 1] == '}');
        std::string out(64 * size_t(vc_num_entries(&vc)) + 4, '\0');
        int len = vc_print_impl(&vc, &out[0], out.size());
        check(len >= 0 && size_t(len) < out.size());
        check(ovc_scan_string(&back, out.c_str()) == len);
        check(same_entries(&vc, &back));
    } else {
        check(read == -1 && vc_is_empty(&vc));
    }

    vc_destroy(&vc);
    vc_destroy(&back);
    return 0;
}
