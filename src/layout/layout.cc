/*
 * Turns user-typed roots, project names and fork names into the folder paths that runs and forks
 * use. Raw text goes through Sanitize to become one path component, the path builders put it under
 * a root, and the two joiners clean the result, one for local paths and one for server paths. The
 * Infer functions go the other way, recovering a root or a project name from a stored destination
 * path. Only EnsureLocalCurrent touches the disk; the rest is computation on strings with no
 * shared state.
 */
#include "layout/layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/files.h"
#include "common/text.h"

namespace qs::layout {

namespace {

constexpr char kLocalSeparator = '/';

// Decodes one code point at text[i]. Returns the number of bytes taken; an
// invalid or truncated sequence takes one byte and reads as U+FFFD.
size_t DecodeRune(std::string_view text, size_t i, char32_t& cp) {
  if (size_t len = DecodeUtf8(text, i, cp)) return len;
  cp = 0xFFFD;
  return 1;
}

// Encodes cp as UTF-8 in one to four bytes. U+05E0, for example, takes the two-byte branch: 0xC0 |
// 0x17 gives 0xD7 and 0x80 | 0x20 gives 0xA0, the first letter of kCurrentFolderName.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Must be given decoded code points, not bytes: the values 0x80 to 0x9F also occur as continuation
// bytes inside Hebrew letters, and a test by byte would break those up.
bool IsReserved(char32_t cp) {
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

// The result is a view into text, so it must not outlive the string behind it.
std::string_view Trim(std::string_view text, std::string_view chars) {
  size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

// Every backslash read as "/".
std::string Slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string Sanitize(const std::string& text) {
  // White space goes first, while it is still white space: a tab or newline left at an end would
  // count as a control character and become "_".
  const std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return kDefaultName;
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    char32_t cp;
    i += DecodeRune(trimmed, i, cp);
    AppendRune(out, IsReserved(cp) ? U'_' : cp);
  }
  // A second trim, because points survive the first one: ".." ends up empty here and becomes
  // kDefaultName, so a name cannot climb out of its parent folder.
  std::string_view result = Trim(out, " .");
  if (result.empty()) return kDefaultName;
  return std::string(result);
}

std::string InferDestRoot(const std::string& dest_path) {
  std::string p = Slashes(TrimSpace(dest_path));
  if (p.empty()) return "";
  if (PathBase(p) != kCurrentFolderName) return p;
  // One step up drops the current folder, the next the project folder: "/srv/backup/Site/" plus
  // kCurrentFolderName gives "/srv/backup".
  std::string root = PathDir(PathDir(p));
  if (root == "." || root == "/") return "";
  return root;
}

std::string InferProjectName(const std::string& project_name, const std::string& dest_path,
                             const std::string& branch_name) {
  if (!project_name.empty() && project_name != kCurrentFolderName) return Sanitize(project_name);
  std::string p = Slashes(TrimSpace(dest_path));
  if (!p.empty() && PathBase(p) == kCurrentFolderName) {
    std::string above = Sanitize(PathBase(PathDir(p)));
    if (!above.empty() && above != kCurrentFolderName) return above;
  }
  std::string name = Sanitize(branch_name);
  if (name.empty() || name == kCurrentFolderName) return kDefaultName;
  return name;
}

// Applying this to its own result changes nothing, so a fork folder name may be passed as well as
// a raw fork name.
std::string ForkFolderName(const std::string& fork_name) {
  std::string name = Sanitize(fork_name);
  if (EndsWith(name, kForkSuffix)) return name;
  return name + kForkSuffix;
}

namespace {

constexpr std::string_view kForkTempPrefix = ".qsfork-";
constexpr std::string_view kForkTempSuffix = ".baktmp";
constexpr size_t kForkTempDigits = 16;

}  // namespace

std::string ForkTempName(const std::string& fork_folder_name) {
  uint64_t hash = 14695981039346656037ull;
  // The unsigned char matters: Hebrew bytes are above 0x7F and would sign-extend into the upper
  // bits of the hash. The multiplication wraps modulo 2^64 by design.
  for (unsigned char c : fork_folder_name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string digits(kForkTempDigits, '0');
  // Fills from the right, four bits per digit, so 16 digits use up all 64 bits and leading zeros
  // stay.
  for (size_t i = kForkTempDigits; i-- > 0; hash >>= 4) digits[i] = kDigits[hash & 0xf];
  return std::string(kForkTempPrefix) + digits + std::string(kForkTempSuffix);
}

bool IsForkTempName(const std::string& name) {
  // The exact length, 8 + 16 + 7 = 31, is checked first, which keeps every index below in range.
  if (name.size() != kForkTempPrefix.size() + kForkTempDigits + kForkTempSuffix.size()) return false;
  if (name.compare(0, kForkTempPrefix.size(), kForkTempPrefix) != 0) return false;
  if (name.compare(name.size() - kForkTempSuffix.size(), kForkTempSuffix.size(), kForkTempSuffix) != 0) return false;
  for (size_t i = 0; i < kForkTempDigits; i++) {
    const char c = name[kForkTempPrefix.size() + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The qs:: is needed: without it the call would find this function and recurse forever.
std::string CleanPath(const std::string& path) { return qs::CleanPath(path); }

std::string JoinLocal(const std::vector<std::string>& parts) {
  std::string joined;
  bool any = false;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (any) joined += kLocalSeparator;
    joined += part;
    any = true;
  }
  // Returns early because CleanPath would turn "" into ".".
  if (!any) return "";
  return CleanPath(joined);
}

std::string JoinRemote(const std::vector<std::string>& parts) {
  std::string joined;
  bool any = false;
  std::optional<bool> absolute;  // decided by the first part that is not empty
  for (const auto& raw : parts) {
    std::string part = raw;
    for (auto& c : part) {
      if (c == '\\') c = '/';
    }
    // Must be read before the strip below removes the leading "/". With "/" and "Site" the first
    // part adds no text but still makes the result "/Site"; a later part's leading "/" has no
    // effect.
    if (!absolute && !part.empty()) absolute = part[0] == '/';
    std::string_view stripped = Trim(part, "/");
    if (stripped.empty()) continue;
    if (any) joined += '/';
    joined += stripped;
    any = true;
  }
  // An absolute root stays absolute on the server; a relative one lies in
  // the sign-in folder.
  if (absolute.value_or(false)) return any ? CleanPath("/" + joined) : "/";
  if (!any) return ".";
  return CleanPath(joined);
}

std::string ProjectDirLocal(const std::string& root, const std::string& project) {
  return JoinLocal({root, Sanitize(project)});
}

std::string CurrentPathLocal(const std::string& root, const std::string& project) {
  return JoinLocal({ProjectDirLocal(root, project), kCurrentFolderName});
}

std::string ForkPathLocal(const std::string& root, const std::string& project, const std::string& fork_name) {
  return JoinLocal({ProjectDirLocal(root, project), ForkFolderName(fork_name)});
}

std::string ProjectDirRemote(const std::string& root, const std::string& project) {
  return JoinRemote({root, Sanitize(project)});
}

std::string CurrentPathRemote(const std::string& root, const std::string& project) {
  return JoinRemote({ProjectDirRemote(root, project), kCurrentFolderName});
}

std::string ForkPathRemote(const std::string& root, const std::string& project, const std::string& fork_name) {
  return JoinRemote({ProjectDirRemote(root, project), ForkFolderName(fork_name)});
}

Result<std::string> EnsureLocalCurrent(const std::string& root, const std::string& project) {
  // JoinLocal skips an empty root, so without this check the folders would be made relative to the
  // working directory.
  if (TrimSpace(root).empty()) return Error::New("destination root is required");
  std::string current = CurrentPathLocal(root, project);
  Error err = MkdirAll(current, 0755);
  if (err) return err;
  return current;
}

}  // namespace qs::layout
