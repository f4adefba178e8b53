/*
 * Turns Json values into text and text back into Json values. Marshal and MarshalIndent both run
 * the recursive Write, which appends to one output string and hands texts and keys to WriteString
 * and floating-point numbers to WriteFloat; they differ only in the indent passed down. In the
 * other direction, ParseJson first lets JsonDepthWithin scan the raw text for nesting, and only
 * then calls the library parser, whose exceptions it turns into Error values.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace qs {

namespace {

void WriteString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Runs of plain ASCII are copied in one go.
    size_t run = i;
    while (run < n) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      // These are the bytes that need an escape or UTF-8 decoding; the loop stops there and the
      // code below handles one character before the next run.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy when valid, U+FFFD otherwise.
    char32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, cp);
    // Only one byte is skipped, so decoding resumes at the very next one and a valid character
    // after a broken sequence survives. The bytes E2 82 followed by "A" give two U+FFFD and then
    // "A".
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out += '"';
}

void WriteFloat(std::string& out, double f) {
  // JSON has no way to write NaN or infinity.
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  std::to_chars_result r;
  // Very small and very large magnitudes use an exponent, which also keeps the fixed form short
  // enough for buf. Zero is excluded by hand, since it is below 1e-6 but must come out as "0".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    // Without a precision, to_chars gives the fewest digits that read back as the same double, so
    // 5.0 is written "5".
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string text(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as the usual JSON encoders write it.
    size_t e = text.find('e');
    // to_chars writes at least two exponent digits. Only an "e", a sign and two digits with a
    // leading zero match, so "1e-07" loses its zero while "1e+21" and "1e-10" stay.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && text.size() - e == 4) {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

void Write(std::string& out, const Json& v, int indent, int depth) {
  // Does nothing in compact form, so one code path serves both layouts. Items go at depth + 1 and
  // the closing bracket at depth; empty arrays and objects return early and stay on one line.
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: WriteFloat(out, v.get<double>()); break;
    case Json::value_t::string: WriteString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, item, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, it.key());
        out += indent > 0 ? ": " : ":";
        Write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    // Neither kind has a JSON text form, so null keeps the output valid.
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string Marshal(const Json& value) {
  std::string out;
  Write(out, value, 0, 0);
  return out;
}

std::string MarshalIndent(const Json& value) {
  std::string out;
  Write(out, value, 2, 0);
  return out;
}

// Keeps a counter of open brackets and gives up at the first one beyond the limit: "[[1]]" with
// limit 1 fails at the second bracket.
bool JsonDepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket is ignored, because the unsigned counter would wrap around below
        // zero; the parser reports such text later.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

Result<Json> ParseJson(const std::string& text) {
  // The check must precede the parse, since the point is to refuse deep text before any nested
  // value is built.
  if (!JsonDepthWithin(text)) {
    return Error::New("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace qs
