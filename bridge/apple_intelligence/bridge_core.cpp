/*
 * Answers the C entry points by handing the system that current_system returns to functions that
 * take any OnDeviceSystem. A processing call turns both C strings into valid UTF-8, tests the
 * version and then the model, tries guided and then plain generation, and limits the words of the
 * answer. Its outcome goes into a C-allocated record that the caller later gives back for release.
 */
#include "bridge/apple_intelligence/bridge_core.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace parlen::bridge {

namespace {

constexpr const char* kOldSystem = "Apple Intelligence requires macOS 26 or newer.";
constexpr const char* kUnavailable = "Apple Intelligence is not currently available on this device.";
constexpr const char* kUnknownError = "Unknown error";

// Copies size() + 1 bytes so that the terminator comes along. The copy is made with malloc because
// free_apple_llm_response releases it with free.
char* copy_c_string(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Invalid UTF-8 sequences become U+FFFD, each maximal invalid subpart once.
std::string from_c_lossy(const char* s) {
  return s == nullptr ? std::string() : utf8_lossy(s);
}

// calloc leaves both strings null and `success` 0, so a failure path has only `error_message` to
// fill in.
AppleLLMResponse* new_record() {
  auto* record = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
  if (!record) std::abort();  // out of memory: the record is promised never to be null
  return record;
}

// ASCII white space only. No byte of a multi-byte UTF-8 character equals one of these, so a split
// never lands inside a character.
bool is_split_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// With a limit of 2, "a  b\nc" becomes "a b"; with 3 it comes back unchanged, double space and
// line break included.
std::string limit_words(const std::string& text, int32_t max_tokens) {
  if (max_tokens <= 0) return text;
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (is_split_char(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is emptied before the next word is
      // gathered.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  if (words.size() <= static_cast<size_t>(max_tokens)) return text;
  std::string out;
  for (int32_t i = 0; i < max_tokens; ++i) {
    if (i) out += ' ';
    out += words[static_cast<size_t>(i)];
  }
  return out;
}

int32_t availability(const OnDeviceSystem& system) {
  if (!system.version_supported()) return 0;
  return system.model_available() ? 1 : 0;
}

AppleLLMResponse* process_text(const OnDeviceSystem& system, const char* system_prompt, const char* user_text,
                               int32_t max_tokens) {
  const std::string instructions = from_c_lossy(system_prompt);
  const std::string text = from_c_lossy(user_text);
  AppleLLMResponse* record = new_record();
  if (!system.version_supported()) {
    record->error_message = copy_c_string(kOldSystem);
    return record;
  }
  // Asked only once the version test has passed, as in availability().
  if (!system.model_available()) {
    record->error_message = copy_c_string(kUnavailable);
    return record;
  }
  if (max_tokens < 0) max_tokens = 0;
  std::optional<std::string> response;
  std::optional<std::string> error;
  GenerationOutcome outcome = system.guided(instructions, text);
  if (!outcome.text) {
    // The guided attempt's error is dropped: only the plain attempt's error is reported.
    outcome = system.plain(instructions, text);
    if (!outcome.text) error = outcome.error;
  }
  // An answer that is present but empty still counts as success.
  if (outcome.text) response = limit_words(*outcome.text, max_tokens);
  if (response) {
    record->response = copy_c_string(*response);
    record->success = 1;
  } else {
    record->error_message = copy_c_string(error ? *error : std::string(kUnknownError));
  }
  return record;
}

}  // namespace parlen::bridge

extern "C" {

int32_t is_apple_intelligence_available(void) {
  return parlen::bridge::availability(parlen::bridge::current_system());
}

AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_text,
                                                        int32_t max_tokens) {
  return parlen::bridge::process_text(parlen::bridge::current_system(), system_prompt, user_text, max_tokens);
}

void free_apple_llm_response(AppleLLMResponse* response) {
  if (!response) return;
  // At most one of the strings is set; free ignores the null one.
  std::free(response->response);
  std::free(response->error_message);
  std::free(response);
}

}  // extern "C"
