/*
 * Turns a catalogue message and its values into an error, and takes an error chain apart again.
 * MessageError keeps the id, the value names and each value as details beside the filled text.
 * MessageParts walks the causes from the outside in, cuts each cause's text off its wrapper's and
 * reads those details back, so both must use the same detail names.
 */
#include "common/message.h"

namespace qs {
namespace {

// Details that carry a message: its id and each value by name.
constexpr char kIDDetail[] = "message.id";
// The final dot keeps a value's detail from ever sharing the name "message.args".
constexpr char kArgDetailPrefix[] = "message.arg.";
constexpr char kArgNamesDetail[] = "message.args";

// The error's own id, not one found through its wraps.
std::string OwnID(const Error& err) {
  const std::string id = err.Detail(kIDDetail);
  if (id.empty()) return "";
  const Error cause = err.Cause();
  if (cause && cause.Detail(kIDDetail) == id) return "";  // the cause's
  return id;
}

}  // namespace

std::string FillText(std::string text, const MessageArgs& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot loop forever.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

Error MessageError(const std::string& id, const MessageArgs& args, ErrorKind kind) {
  Error err = Error::New(FillText(id, args), kind).WithDetail(kIDDetail, id);
  std::string names;
  for (const auto& [name, value] : args) {
    err = err.WithDetail(kArgDetailPrefix + name, value);
    // MessageParts splits this list at commas, so a name must not contain one.
    names += (names.empty() ? "" : ",") + name;
  }
  return err.WithDetail(kArgNamesDetail, names);
}

std::vector<MessagePart> MessageParts(const Error& err) {
  std::vector<MessagePart> parts;
  for (Error level = err; level; level = level.Cause()) {
    const Error cause = level.Cause();
    std::string own = level.message();
    const std::string tail = cause ? ": " + cause.message() : "";
    // "open db: timeout" over the cause "timeout" leaves "open db"; a text that does not end in
    // its cause's stays whole.
    if (cause && own.size() >= tail.size() && own.compare(own.size() - tail.size(), tail.size(), tail) == 0) {
      own.resize(own.size() - tail.size());
    }
    MessagePart part;
    part.ID = OwnID(level);
    if (!part.ID.empty()) {
      const std::string names = level.Detail(kArgNamesDetail);
      for (size_t from = 0; from < names.size();) {
        size_t comma = names.find(',', from);
        if (comma == std::string::npos) comma = names.size();
        const std::string name = names.substr(from, comma - from);
        part.Args.emplace_back(name, level.Detail(kArgDetailPrefix + name));
        from = comma + 1;
      }
    }
    // An operating-system error: what was done, then the system's reason.
    const std::string reason = level.sys_errno() != 0 ? Error::SysText(level.sys_errno()) : "";
    // Something must stand before ": " and the reason, so a bare system text remains one piece. A
    // level with its own id is not split, which keeps its text together with its values.
    if (part.ID.empty() && !reason.empty() && own.size() > reason.size() + 2 &&
        own.compare(own.size() - reason.size() - 2, std::string::npos, ": " + reason) == 0) {
      parts.push_back({own.substr(0, own.size() - reason.size() - 2), "", {}});
      parts.push_back({reason, "", {}});
    } else {
      part.Text = std::move(own);
      parts.push_back(std::move(part));
    }
    if (!cause) break;
  }
  return parts;
}

}  // namespace qs
