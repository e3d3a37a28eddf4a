#pragma once

#include <cstdint>
#include <string>

namespace parlen::history {

// "Recording " and the instant in local time as "%B %e, %Y - %l:%M%p" (English month name,
// space-padded day and 12-hour clock, AM/PM). The local zone follows TZ when it is set.
std::string format_history_title(int64_t unix_seconds);

}  // namespace parlen::history
