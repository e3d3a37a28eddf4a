/*
 * Passes a new sink to the logger and copies out environment values, leaving `out` untouched when
 * there is none.
 */
#include "speech/core/block_support.h"

namespace transcribe {

void set_block_log_sink(BlockLogSink sink, void* user_data) {
  log_replace_sink(sink, user_data);
}

bool env_str(const char* name, std::string& out) {
  const char* value = env_str(name);
  if (value == nullptr) return false;
  out = value;
  return true;
}

}  // namespace transcribe
