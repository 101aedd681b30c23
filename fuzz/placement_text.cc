// libFuzzer target for the placement server's text (Placer::Load) and a shard's hash-slot text:
// any input is read without a crash, the empty name is never chosen, every node named for a shard
// was loaded, and scores stay between -1 and the cap. The input is split at its first NUL byte
// into the placement text and the slot text.
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "managers/Placer.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Load echoes every line and range word; the fuzzer's own report goes to standard error.
    check(freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string text = input.substr(0, nul);
    std::string slots = nul == std::string::npos ? "" : input.substr(nul + 1);

    Placer& p = Placer::Instance();
    p.ClearLoads();
    p.Load(text);
    for (const char* current : {"", "Main", "a"}) {
        int32_t cur = 0;
        int32_t best = 0;
        std::string node = p.FindBestNode(slots, current, cur, best);
        check(cur >= -1 && best >= cur && best <= Placer::kMaxScore);
        check(node.empty() == (best == cur));
        check(node != current || node.empty());
    }
    for (int i = 0; i < 3; ++i) {
        std::string node = p.NodeForShard(slots);
        check(!node.empty());
        check(node == Placer::kMainNode || p.HasNodes());
        p.RecordPlacement(node);
    }
    return 0;
}
