#pragma once
// The application and diagnostics commands: settings as a whole, folders, the log level and
// the log's tail, updates, secure input and the keyboard diagnostic, and three small actions.

#include <cstddef>
#include <filesystem>

#include "base/result.h"
#include "src/lib/invoke/command_table.h"

namespace parlen::commands {

inline constexpr size_t kDiagnosticTailBytes = 150000;

// The last `max_bytes` of the file as text (invalid UTF-8 replaced); only that tail is read.
Result<std::string> read_file_tail(const std::filesystem::path& file, size_t max_bytes);

void install_application_commands(CommandTable& table);

}  // namespace parlen::commands
