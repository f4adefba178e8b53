#include "common/text.h"

namespace qs {

namespace {

// The length of the white-space character at text[i], or 0.
size_t SpaceAt(std::string_view text, size_t i) {
  char32_t cp = 0;
  const size_t len = DecodeUtf8(text, i, cp);
  return len != 0 && IsUnicodeSpace(cp) ? len : 0;
}

}  // namespace

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t len = SpaceAt(text, begin);
    if (len == 0) break;
    begin += len;
  }
  // The end of the last character that is not white space, walking forward
  // (a character's end cannot be found reliably walking back).
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    char32_t cp = 0;
    size_t len = DecodeUtf8(text, i, cp);
    const bool space = len != 0 && IsUnicodeSpace(cp);
    if (len == 0) len = 1;
    i += len;
    if (!space) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

bool IsBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = SpaceAt(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view TrimAsciiSpace(std::string_view text) {
  static constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

}  // namespace qs
