// The compute wait this machine calls for as a program starts (compute_wait_choice.h), read
// from /proc. Free of the C++ library, like its callers.
#pragma once

#include "compute_wait_choice.h"

namespace transcribe::startup {

ComputeWait machine_compute_wait();

}  // namespace transcribe::startup
