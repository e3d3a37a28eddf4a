#include "src/managers/model/model_list_text.h"

#include <algorithm>

namespace parlen {

namespace {

// Width in characters, as a terminal column count for the mostly ASCII ids.
size_t char_count(const std::string& text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

constexpr std::string_view kReplacement = "\uFFFD";

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
size_t sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead < 0x80                   ? 1
                        : lead >= 0xC2 && lead < 0xE0 ? 2
                        : lead >= 0xE0 && lead < 0xF0 ? 3
                        : lead >= 0xF0 && lead < 0xF5 ? 4
                                                      : 0;
  if (length == 0 || length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t length = sequence_length(text);
    const auto lead = static_cast<unsigned char>(text[0]);
    // C0 controls and DEL, C1 controls (U+0080 to U+009F, lead byte 0xC2), and bytes that
    // are no UTF-8 at all: a terminal may act on any of them.
    const bool control = length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F)) ||
                         (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0);
    if (control) {
      out += kReplacement;
      text.remove_prefix(length == 0 ? 1 : length);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string format_model_list_text(const std::vector<ModelInfo>& models) {
  if (models.empty()) return "No models available.\n";
  size_t width = 0;
  // Ids and names may come from the metadata of a file anyone could have made.
  std::vector<std::string> ids;
  for (const auto& m : models) {
    ids.push_back(printable_text(m.id));
    width = std::max(width, char_count(ids.back()));
  }
  std::string out = "Available models (\u2713 = installed):\n";
  for (size_t i = 0; i < models.size(); ++i) {
    const ModelInfo& m = models[i];
    out += "  ";
    out += m.is_downloaded ? "\u2713" : " ";
    out += "  ";
    out += ids[i];
    out.append(width - char_count(ids[i]), ' ');
    out += "  ";
    out += printable_text(m.name);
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
