#pragma once
#include <chrono>

namespace sorvel::test
{
using Clock = std::chrono::steady_clock;

// Whole milliseconds left until the deadline; 0 once it has passed.
inline int msLeft (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    return left > 0 ? (int) left : 0;
}
} // namespace sorvel::test
