// Errors whose text is a message of the program's catalogue (locales/), so
// that whoever shows them can do so in the user's language.
//
// A catalogue message's id is its English text with {name} placeholders
// ("password authentication failed for user {user}"). MessageError fills the
// placeholders for the error's text, which stays the English text every
// caller reads, and keeps the id and each value as details of the error.
// MessageParts takes an error apart into the pieces of its "what: why" chain,
// each with the id and values it was written from, for the bridge to send.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qs {

// The values of a message's placeholders, by name.
using MessageArgs = std::vector<std::pair<std::string, std::string>>;

// text with every {name} of values replaced by its value (placeholders
// without a value stay as they are).
std::string FillText(std::string text, const MessageArgs& values);

// The error with the catalogue message `id` filled with args as its text.
Error MessageError(const std::string& id, const MessageArgs& args = {}, ErrorKind kind = ErrorKind::kGeneric);

// One piece of an error's text: the text an error added to its cause's
// (a wrap's prefix, or the whole text of the innermost error), with the
// catalogue id and values it was written from (ID empty when it was written
// as plain text). An operating-system error gives two pieces: what was done
// ("open /x") and the system's reason ("no such file or directory").
struct MessagePart {
  std::string Text;
  std::string ID;
  MessageArgs Args;
};

// The pieces of err, outermost first; their texts joined with ": " give
// err.message() back. No error gives none.
std::vector<MessagePart> MessageParts(const Error& err);

}  // namespace qs
