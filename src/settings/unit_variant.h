#pragma once
// The enum rule shared by the stored settings and the command arguments: a value is named
// either by a string or by a map whose single key is the name and whose value is null. The
// two readers word their refusals differently (and the commands look at the map's value
// before the name), so the reader says what it found and the caller words it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace parlen {

struct UnitVariantRead {
  enum class Outcome {
    Found,           // `index` is the name's position in the list
    NotStringOrMap,  // neither a string nor a map
    NotOneKey,       // a map with no key or with several
    NotUnit,         // the map's value is not null; `found` points at it
    UnknownName,     // `name` is not in the list
  };
  Outcome outcome = Outcome::Found;
  std::string name;
  size_t index = 0;
  const nlohmann::json* found = nullptr;
};

enum class UnitCheck { BeforeName, AfterName };

// Reads `value` against `names`; `order` says whether a map's non-null value is refused
// before or after its key is looked up.
UnitVariantRead read_unit_variant(const nlohmann::json& value, const std::vector<std::string_view>& names,
                                  UnitCheck order);

}  // namespace parlen
