/*
 * Turns each record into one redacted, formatted line and hands it to the console, the front-end
 * forwarder and the log file, in that order. write checks each output again for itself, because
 * enabled only tells that at least one of them may want the record. Outputs, forwarder and secrets
 * are process-wide state behind one mutex, while the file level is an atomic.
 */
#include "src/utils/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "src/utils/log_format.h"
#include "src/utils/log_service.h"

namespace parlen::log {

std::atomic<uint8_t> FILE_LOG_LEVEL{4};
std::atomic<bool> DEBUG_LOG_FORWARDING{false};

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr size_t kShortestSecret = 4;

// Guards every value below; taken briefly by each record (outputs and forwarder are copied
// out so that slow writes and the forwarder run without it).
std::mutex g_mutex;
LogOutputs g_outputs{ConsoleFilter::everything_at(kLevelInfo), stderr, nullptr};
std::shared_ptr<const FrontendForwarder> g_forwarder;
std::vector<std::string> g_secrets;

// Set while this thread runs the forwarder: its own records must not be forwarded again.
thread_local bool t_forwarding = false;

// Caps the stored number at 5, so 9 acts as trace; 0 silences the file, since level numbers start
// at 1.
uint8_t file_level() {
  return std::min<uint8_t>(FILE_LOG_LEVEL.load(std::memory_order_relaxed), 5);
}

std::string redact(std::string_view message, const std::vector<std::string>& secrets) {
  std::string text(message);
  for (const auto& secret : secrets) {
    // The search resumes behind the placeholder, so a secret that is itself part of "[redacted]"
    // cannot match its own replacement for ever.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

void forward(const FrontendForwarder& forwarder, const std::string& line, Level level) {
  t_forwarding = true;
  try {
    // The front end counts the other way round: Error 1 becomes 6 - 1 = 5, Trace 5 becomes 1.
    forwarder(FrontendLogRecord{line, 6 - static_cast<int>(level_number(level))});
  } catch (...) {
    // A failing bridge must not take the logging thread down with it.
  }
  t_forwarding = false;
}

}  // namespace

void install_outputs(LogOutputs outputs) {
  std::lock_guard lock(g_mutex);
  g_outputs = std::move(outputs);
}

void reset_outputs() {
  std::lock_guard lock(g_mutex);
  // Registered secrets and FILE_LOG_LEVEL keep their values across a reset.
  g_outputs = LogOutputs{ConsoleFilter::everything_at(kLevelInfo), stderr, nullptr};
  g_forwarder.reset();
}

void set_frontend_forwarder(FrontendForwarder forwarder) {
  std::lock_guard lock(g_mutex);
  g_forwarder = forwarder ? std::make_shared<const FrontendForwarder>(std::move(forwarder)) : nullptr;
}

void register_secret(std::string_view secret) {
  // The minimum also keeps out the empty text, which would match at every position and keep redact
  // from ending.
  if (secret.size() < kShortestSecret) return;
  std::lock_guard lock(g_mutex);
  for (const auto& known : g_secrets)
    if (known == secret) return;
  g_secrets.emplace_back(secret);
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  // A connected forwarder takes records of every level, so no filter is asked.
  if (g_forwarder && !t_forwarding) return true;
  if (g_outputs.file && level_number(level) <= file_level()) return true;
  return g_outputs.console_filter.passes(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<LogFile> file;
  std::shared_ptr<const FrontendForwarder> forwarder;
  std::string line;
  {
    std::lock_guard lock(g_mutex);
    line = format_line(level, target, redact(message, g_secrets), std::chrono::system_clock::now());
    if (g_outputs.console && g_outputs.console_filter.passes(level, target)) {
      std::fwrite(line.data(), 1, line.size(), g_outputs.console);
      std::fputc('\n', g_outputs.console);
      std::fflush(g_outputs.console);
    }
    file = g_outputs.file;
    if (!t_forwarding) forwarder = g_forwarder;
  }
  // Runs after the lock is released: a forwarder that logs re-enters write, and g_mutex cannot be
  // locked twice by one thread.
  if (forwarder) forward(*forwarder, line, level);
  if (file && level_number(level) <= file_level()) file->write(line + "\n");
}

}  // namespace parlen::log
