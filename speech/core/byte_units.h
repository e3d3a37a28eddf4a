// The byte unit the families size their compute contexts in.
#pragma once

#include <cstddef>

namespace transcribe {

inline constexpr size_t kMiB = 1024 * 1024;

}  // namespace transcribe
