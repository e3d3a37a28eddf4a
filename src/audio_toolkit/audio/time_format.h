#pragma once
// Durations in log lines: a decimal number with its unit (s, ms, µs or ns).

#include <chrono>
#include <string>

namespace parlen::audio {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace parlen::audio
