/*
 * Gives the app's commands path handling on "/"-separated text, forwarding to the common path
 * functions. Only Slashes converts backslashes, so it must run first on text that may hold them.
 */
#include "app/util.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/files.h"

namespace qs::app {
std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string CleanSlash(const std::string& path) { return qs::CleanPath(path); }

std::string DirSlash(const std::string& path) { return qs::PathDir(path); }

std::string BaseSlash(const std::string& path) { return qs::PathBase(path); }

// Empty parts are handled before joining: "" and "b" would otherwise become "/b", a rooted path,
// and two empty parts would not stay "".
std::string JoinSlash(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanSlash(b);
  if (b.empty()) return CleanSlash(a);
  return CleanSlash(a + "/" + b);
}

}  // namespace qs::app
