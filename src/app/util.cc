#include "app/util.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/files.h"

namespace qs::app {
namespace {

// Length of the white-space character starting at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  static const std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto seq : kSpaces) {
    if (starts(seq)) return seq.size();
  }
  return 0;
}

}  // namespace

std::string TrimSpace(const std::string& text) {
  std::string_view s = text;
  for (;;) {
    if (s.empty()) break;
    size_t n = SpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: find the last position that does not start a space run
  // reaching the end.
  size_t end = s.size();
  for (;;) {
    bool trimmed = false;
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
      size_t at = end - len;
      if (SpaceAt(s.substr(0, end), at) == len) {
        end = at;
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return std::string(s.substr(0, end));
}

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string CleanSlash(const std::string& path) { return qs::CleanPath(path); }

std::string DirSlash(const std::string& path) {
  size_t slash = path.rfind('/');
  return CleanSlash(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

std::string BaseSlash(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::string trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string JoinSlash(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanSlash(b);
  if (b.empty()) return CleanSlash(a);
  return CleanSlash(a + "/" + b);
}

}  // namespace qs::app
