/*
 * Turns a JSON value into an index into a list of names, stopping at the first rule the value
 * breaks.
 */
#include "src/settings/unit_variant.h"

#include <algorithm>

namespace parlen {

UnitVariantRead read_unit_variant(const nlohmann::json& value, const std::vector<std::string_view>& names,
                                  UnitCheck order) {
  using Outcome = UnitVariantRead::Outcome;
  UnitVariantRead read;
  const nlohmann::json* content = nullptr;
  if (value.is_string()) {
    read.name = value.get<std::string>();
  } else if (!value.is_object()) {
    read.outcome = Outcome::NotStringOrMap;
    return read;
  } else if (value.size() != 1) {
    read.outcome = Outcome::NotOneKey;
    return read;
  } else {
    read.name = value.begin().key();
    content = &value.begin().value();
  }
  // A plain string has no content and counts as unit, just as {"Auto": null} does.
  const bool unit = content == nullptr || content->is_null();
  // The order decides the outcome when both rules are broken: with an unlisted key, {"Other": 1}
  // gives NotUnit here but UnknownName under AfterName.
  if (!unit && order == UnitCheck::BeforeName) {
    read.outcome = Outcome::NotUnit;
    // Points into `value`, so it is valid only as long as that JSON is.
    read.found = content;
    return read;
  }
  const auto it = std::find(names.begin(), names.end(), read.name);
  if (it == names.end()) {
    read.outcome = Outcome::UnknownName;
    return read;
  }
  if (!unit) {
    read.outcome = Outcome::NotUnit;
    read.found = content;
    return read;
  }
  read.index = static_cast<size_t>(it - names.begin());
  return read;
}

}  // namespace parlen
