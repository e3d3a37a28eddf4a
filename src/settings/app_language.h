#pragma once
// The default interface language, taken from the locale environment of the session.

#include <functional>
#include <string>

namespace parlen {

// Reads one environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The first preferred language as a tag with "-" as separator: the first entry of
// LANGUAGE, else the first set one of LC_ALL, LC_MESSAGES and LANG, with the encoding
// (".UTF-8") and modifier ("@euro") removed. "C" and "POSIX", and nothing usable, give "en".
std::string app_language_from_environment(const EnvironmentLookup& getenv);

// The same from the process environment.
std::string default_app_language();

}  // namespace parlen
