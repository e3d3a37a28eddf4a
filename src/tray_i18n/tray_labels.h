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
  std::string recording;  // said by the tray item's tooltip while a dictation records
};

// The row for an interface language: region and script subtags understood, Chinese variants
// mapped onto simplified and traditional, English for everything else. Any thread.
TrayLabels tray_labels_for(std::string_view language);

size_t tray_language_count();

// The code of the interface language's row ("de", "zh-TW"), by the same rules; "en" for a
// language the interface does not have. The page's translation documents carry the same codes.
std::string interface_language_code(std::string_view language);

}  // namespace parlen
