// Bounded polls: tests wait for a condition with a deadline, never for a fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls `cond` every `step` until it holds (true) or `deadline` has passed (false).
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
             std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace testsupport
