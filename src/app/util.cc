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
