#pragma once
// Texts shared by the settings writers and readers: shortest float texts, the string
// escaping of the reply form, and the error texts of the readers, whose first
// placeholder describes the JSON value that was found.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace parlen::json_text {

// Shortest decimal that reads back to the same value at the given width. Always has a
// decimal point or an exponent: 0.0, 1.0, 0.18, 1e+20.
std::string shortest_double(double value);
std::string shortest_float(float value);

// Appends `text` as a JSON string: quotation mark and reverse solidus escaped, control
// characters as \b \t \n \f \r or \u00xx, everything else (U+007F and non-ASCII
// included) as its bytes.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"",
// "sequence" or "map".
std::string describe(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string invalid_type_text(std::string_view found_description, std::string_view expected);
std::string invalid_value_text(std::string_view found_description, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view name);

}  // namespace parlen::json_text
