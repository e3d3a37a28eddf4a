// libFuzzer target for the settings file: its text read within the limits, the stored
// record repaired (salvage, migrations, providers) and the document written back as the
// store writes it. Any crash, sanitizer report or abort is a finding.

#include <cstdint>
#include <string_view>

#include "src/settings/json_form.h"
#include "src/settings/migrations.h"
#include "src/settings/settings_store.h"
#include "src/utils/log_service.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Salvage warnings are the expected outcome: no console output.
  parlen::log::install_outputs(
      {.console_filter = parlen::log::ConsoleFilter::everything_at(parlen::log::kLevelOff)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document =
      parlen::parse_settings_file_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document || !document.value().is_object()) return 0;
  nlohmann::json& file = document.value();
  auto member = file.find(parlen::kSettingsStoreKey);
  parlen::RepairedSettings repaired =
      parlen::repair_stored_settings(member == file.end() ? nullptr : &*member);
  file[std::string(parlen::kSettingsStoreKey)] = parlen::settings_to_json_value(repaired.settings);
  (void)file.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
