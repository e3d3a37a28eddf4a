#pragma once
// The tray menu's labels in the 27 interface languages. The menu is built natively, so it
// carries this small table of its own.

#include <string>
#include <string_view>

namespace parlen {

struct TrayLabels {
  std::string cancel;
  std::string check_updates;
  std::string copy_last_transcript;
  std::string model;
  std::string quit;
  std::string secure_input_warning;
  std::string settings;
  std::string unload_model;
};

// The row for an interface language: region and script subtags understood, Chinese variants
// mapped onto simplified and traditional, English for everything else. Any thread.
TrayLabels tray_labels_for(std::string_view language);

size_t tray_language_count();

}  // namespace parlen
