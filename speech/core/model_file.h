// Opening a model file for reading: opened without blocking and refused unless it is a regular
// file, so that a FIFO or a device put in a model's place cannot stall a load in open() or read.
#pragma once

#include <cstdio>

namespace transcribe {

// The file at `path` opened for binary reading, or null (an error naming `caller` logged when
// the path is not a regular file; none when it cannot be opened, which callers report).
std::FILE* open_model_file(const char* path, const char* caller);

}  // namespace transcribe
