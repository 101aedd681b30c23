// Test attachment that counts its live instances, so tests can see that every attachment a message
// or queue owned was freed exactly once (a second free is caught by AddressSanitizer).
#pragma once

#include <atomic>

#include "core/msg_addintional_info.h"

class CountedInfo : public MSG_addintionalInfo {
public:
    explicit CountedInfo(int value) : value(value) { ++live; }
    CountedInfo* clone() const override { return new CountedInfo(value); }
    uint32_t getType() const override { return 77; }
    ~CountedInfo() override { --live; }

    int value;
    static inline std::atomic<int> live{0};
};
