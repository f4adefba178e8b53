// The command table that the bridge serves under POST /api/call/<Command>.
//
// A Command receives the JSON array of its arguments and answers with a
// result value, an error text (the command failed: HTTP 200 with
// {"error": ...}) or a bad request (malformed or mistyped arguments: HTTP 400;
// the command was not run). A failure carries further members beside the
// error text: the pieces and catalogue ids the text was written from
// ("parts", "id", "args"), and a refused server host key "hostKey" (see
// commands.cc).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/json.h"

namespace qs::bridge {

struct CallOutcome {
  enum class Kind { kResult, kError, kBadRequest };
  Kind Kind = Kind::kResult;
  Json Result;        // kResult
  std::string Error;  // kError, kBadRequest
  // kError: further members of the answer beside "error" (an object, or
  // null for none), for failures the page acts on, such as "hostKey".
  Json Extra;

  static CallOutcome Ok(Json value) { return {Kind::kResult, std::move(value), {}, Json()}; }
  static CallOutcome Fail(std::string text, Json extra = Json()) {
    return {Kind::kError, Json(), std::move(text), std::move(extra)};
  }
  static CallOutcome Bad(std::string text) { return {Kind::kBadRequest, Json(), std::move(text), Json()}; }
};

using Command = std::function<CallOutcome(const Json& args)>;
using CommandTable = std::map<std::string, Command, std::less<>>;

}  // namespace qs::bridge
