// The one JSON writer of the program.
//
// Values are built as nlohmann::ordered_json, which keeps keys in insertion
// order, so a record's JSON follows its field order. Marshal writes them the
// way every JSON the backend produces must look: compact, '<' '>' '&' as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD, numbers in their shortest exact form. MarshalIndent writes the same
// with two-space indentation (the configuration export).
//
// Maps that must be written in ascending key order should be built from a
// std::map (or inserted in order). An absent list is null; an empty list [].
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qs {

using Json = nlohmann::ordered_json;

// Compact JSON text.
std::string Marshal(const Json& value);
// JSON text indented by two spaces per level, no final newline.
std::string MarshalIndent(const Json& value);

// The deepest nesting of arrays and objects that ParseJson accepts. Deeper
// values could exhaust the stack of whatever walks or copies them (the
// ordered object copies its members, recursively, as it grows), so text from
// outside is refused before it is built.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses JSON text; the error text describes the syntax problem, or says
// that the text nests deeper than kMaxJsonDepth.
Result<Json> ParseJson(const std::string& text);

// True when no array or object in the text lies more than `limit` levels
// deep (brackets inside strings do not count). The text need not be valid
// JSON; this looks only at the brackets, in one pass.
bool JsonDepthWithin(std::string_view text, size_t limit = kMaxJsonDepth);

// A list as JSON: null when absent, [] when empty.
template <typename T>
Json ListJson(const std::optional<std::vector<T>>& list) {
  if (!list) return Json();
  Json arr = Json::array();
  for (const auto& v : *list) arr.push_back(v);
  return arr;
}

// A list that is never absent: always an array.
template <typename T>
Json ArrayJson(const std::vector<T>& list) {
  Json arr = Json::array();
  for (const auto& v : list) arr.push_back(v);
  return arr;
}

}  // namespace qs
