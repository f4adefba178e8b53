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
#include <vector>

#include "common/error.h"

namespace qs {

using Json = nlohmann::ordered_json;

// Compact JSON text.
std::string Marshal(const Json& value);
// JSON text indented by two spaces per level, no final newline.
std::string MarshalIndent(const Json& value);

// Parses JSON text; the error text describes the syntax problem.
Result<Json> ParseJson(const std::string& text);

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
