#include "src/managers/model/model_list_text.h"

#include <algorithm>

namespace parlen {

namespace {

// Width in characters, as a terminal column count for the mostly ASCII ids.
size_t char_count(const std::string& text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string format_model_list_text(const std::vector<ModelInfo>& models) {
  if (models.empty()) return "No models available.\n";
  size_t width = 0;
  for (const auto& m : models) width = std::max(width, char_count(m.id));
  std::string out = "Available models (\u2713 = installed):\n";
  for (const auto& m : models) {
    out += "  ";
    out += m.is_downloaded ? "\u2713" : " ";
    out += "  ";
    out += m.id;
    out.append(width - char_count(m.id), ' ');
    out += "  ";
    out += m.name;
    if (m.is_recommended) out += "  [recommended]";
    out += "\n";
  }
  return out;
}

std::string format_model_list_json(const std::vector<ModelInfo>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : models) list.push_back(model_info_to_json(m));
  return list.dump(2) + "\n";
}

}  // namespace parlen
