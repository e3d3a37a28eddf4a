// Refusing a file whose front end names a setting the family's graphs do not run: one table
// of the settings that admit a single value, checked in order.
#pragma once

#include <initializer_list>
#include <string>

#include "speech/include/transcribe.h"

namespace transcribe {

// A setting under "stt.frontend." (`what`: "type", "window", ...), its value, the one value
// the family runs, and how the refusal ends after that value ("" or " is implemented").
struct SingleValueSetting {
  const char* what;
  const std::string& value;
  const char* only;
  const char* note = "";
};

// 0, or 4 after "<family>: unsupported frontend <what> \"<value>\" (only \"<only>\"<note>)"
// for the first setting whose value is not its only one.
transcribe_status check_single_value_settings(const char* family,
                                              std::initializer_list<SingleValueSetting> settings);

// 0, or 4 after "<family>: unsupported frontend type \"<type>\"" unless the type is the one
// front end the family computes.
transcribe_status check_frontend_type(const char* family, const std::string& type, const char* computed);

// Whether a setting's value is one of the few the family runs.
bool is_one_of(const std::string& value, std::initializer_list<const char*> options);

}  // namespace transcribe
