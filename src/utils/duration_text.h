#pragma once
// Durations as log lines print them: a decimal number with the largest unit among s, ms, µs
// and ns that keeps the integer part non-zero, and no trailing zeros (142.5ms, 1.2s, 0ns).

#include <chrono>
#include <string>

namespace parlen {

std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace parlen
