#pragma once
// What the process needs before anything else runs.

namespace parlen {

// Re-opens each closed standard descriptor (input, output, error) on /dev/null, so that
// later files never land on descriptors 0-2 and printing never writes into one of them,
// and ignores SIGPIPE, so that a write to a closed pipe or socket fails instead of ending
// the process.
void prepare_process();

}  // namespace parlen
