// Text helpers shared by the modules: UTF-8 decoding and white-space
// trimming. Free functions without shared state; safe from any thread.
//
// Two notions of "blank" are in use, on purpose:
// - TrimSpace / IsBlank: Unicode white space (the White_Space property), for
//   text a person typed (names, paths, addresses), where a no-break or ideographic
//   space pasted in must not count as content.
// - TrimAsciiSpace: only " \t\n\v\f\r", for text the program itself wrote
//   or that a server gave (log lines, remote paths), where other bytes are
//   kept as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qs {

// Decodes the UTF-8 sequence that starts at text[i] (i < text.size()).
// Returns its length (1 to 4) and sets cp; returns 0 and leaves cp alone when
// the bytes there are not valid UTF-8: a stray continuation or bad lead byte,
// a sequence cut short, an overlong form, a surrogate or a value beyond
// U+10FFFF. Inline: the pattern matcher calls it for every character.
inline size_t DecodeUtf8(std::string_view text, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  const size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

// True for the code points with Unicode's White_Space property: the ASCII
// blanks "\t\n\v\f\r ", U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t cp);

// text without Unicode white space at either end. Bytes that are not valid
// UTF-8 are never white space and stay.
std::string TrimSpace(std::string_view text);

// True when text is empty or only Unicode white space.
bool IsBlank(std::string_view text);

// text without the ASCII blanks " \t\n\v\f\r" at either end; every other
// byte (a no-break space too) is kept. The result views text's bytes.
std::string_view TrimAsciiSpace(std::string_view text);

}  // namespace qs
