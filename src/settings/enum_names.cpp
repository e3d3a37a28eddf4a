#include "src/settings/enum_names.h"

#include <fmt/format.h>

namespace parlen {

std::string unknown_variant_error(std::string_view found, const std::vector<std::string_view>& names) {
  std::string listed;
  if (names.size() == 1) {
    listed = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    listed = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    listed = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, listed);
}

Result<LogLevel> parse_log_level(std::string_view text) {
  // Lower-casing ASCII letters is enough: no other character lower-cases to a letter of
  // the five names, so the match is the same as with full Unicode lower-casing.
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t i = 0; i < EnumNames<LogLevel>::values.size(); ++i)
    if (EnumNames<LogLevel>::values[i].stored == lowered) return static_cast<LogLevel>(i);
  std::vector<std::string_view> listed;
  for (const auto& entry : EnumNames<LogLevel>::values) listed.push_back(entry.stored);
  return make_error(unknown_variant_error(text, listed));
}

Result<ModelUnloadTimeout> parse_model_unload_timeout(std::string_view text) {
  return parse_enum_name<ModelUnloadTimeout>(text);
}

Result<OrtAcceleratorSetting> parse_onnx_accelerator_setting(std::string_view text) {
  return parse_enum_name<OrtAcceleratorSetting>(text);
}

}  // namespace parlen
