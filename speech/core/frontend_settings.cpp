/*
 * Compares frontend settings, read as text, with the values a family runs, and turns a mismatch
 * into a load failure or a plain false.
 */
#include "speech/core/frontend_settings.h"

#include "speech/core/gguf_load.h"

namespace transcribe {

transcribe_status check_single_value_settings(const char* family,
                                              std::initializer_list<SingleValueSetting> settings) {
  for (const SingleValueSetting& s : settings) {
    // Compares text, not pointers, since s.value is a std::string. The first mismatch returns, so
    // of two bad settings only the earlier in the list is reported.
    if (s.value != s.only)
      return load_fail("%s: unsupported frontend %s \"%s\" (only \"%s\"%s)", family, s.what, s.value.c_str(),
                       s.only, s.note);
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_frontend_type(const char* family, const std::string& type, const char* computed) {
  if (type != computed) return load_fail("%s: unsupported frontend type \"%s\"", family, type.c_str());
  return TRANSCRIBE_OK;
}

bool is_one_of(const std::string& value, std::initializer_list<const char*> options) {
  for (const char* option : options)
    if (value == option) return true;
  return false;
}

}  // namespace transcribe
