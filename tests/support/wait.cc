/*
 * Polls a condition against the steady clock, which changes to the system time do not move.
 */
#include "tests/support/wait.h"

#include <thread>

namespace testsupport {

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
             std::chrono::milliseconds step) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (cond()) return true;
        // Checked once more, in case the condition became true since the last look.
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace testsupport
