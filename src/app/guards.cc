#include "app/guards.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "app/util.h"
#include "i18n/i18n.h"
#include "layout/layout.h"

namespace qs::app {
namespace {

// Message ids of the catalogue (translated when the error is made).
constexpr char kSharedFolder[] =
    "The backup folder {folder} overlaps the backup folder {other} of the job \"{job}\" (the same folder, or one "
    "inside the other). Choose another destination folder or job name.";
constexpr char kDestInSource[] =
    "The backup folder {folder} lies inside the source folder {source}. Choose a destination outside the source.";
constexpr char kSourceInDest[] =
    "The source folder {source} lies inside the backup folder {folder}. Choose a source outside the destination.";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A local path with the links of its existing part resolved, or "" when it
// cannot be resolved (then only the lexical form is compared).
std::string Resolved(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return "";
  return CleanSlash(p.string());
}

// True when the local paths nest lexically or once their links are resolved.
bool LocalNest(const std::string& a, const std::string& b) {
  if (PathsNest(a, b)) return true;
  std::string ra = Resolved(a), rb = Resolved(b);
  return !ra.empty() && !rb.empty() && PathsNest(ra, rb);
}

bool SameServer(const store::Branch& a, const store::Branch& b) {
  if (a.DestType != b.DestType) return false;
  if (a.DestType == store::kDestS3) {
    return Lower(TrimSpace(a.S3Endpoint)) == Lower(TrimSpace(b.S3Endpoint)) &&
           TrimSpace(a.S3Bucket) == TrimSpace(b.S3Bucket);
  }
  auto port = [](const store::Branch& x) { return x.SFTPPort == 0 ? 22 : x.SFTPPort; };
  return Lower(TrimSpace(a.SFTPHost)) == Lower(TrimSpace(b.SFTPHost)) && port(a) == port(b);
}

// A destination on another machine (an SFTP server or an object store):
// its paths are the far end's, never checked against local folders.
bool IsSftp(const store::Branch& b) { return b.DestType == store::kDestSFTP || b.DestType == store::kDestS3; }

}  // namespace

bool SameDestination(const store::Branch& a, const store::Branch& b) {
  if (IsSftp(a) != IsSftp(b)) return false;
  return !IsSftp(a) || SameServer(a, b);
}

std::string FillText(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

Error RefuseRelative(const std::string& what, const std::string& path) {
  if (TrimSpace(path).empty() || path[0] == '/') return Error();  // blank: not set
  return Error::New(what + " must be an absolute path (starting with /): " + Quote(path));
}

bool PathsNest(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  auto inside = [](const std::string& child, const std::string& parent) {
    if (parent == "/") return child[0] == '/';
    if (parent == ".") return child[0] != '/' && child.rfind("../", 0) != 0 && child != "..";
    return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 && child[parent.size()] == '/';
  };
  return inside(a, b) || inside(b, a);
}

std::string JobLabel(const store::Branch& branch) {
  if (!branch.ProjectName.empty() && branch.ProjectName != layout::kCurrentFolderName) return branch.ProjectName;
  return branch.Name;
}

std::string CleanDestPath(const store::Branch& b) {
  std::string p = Slashes(TrimSpace(b.DestPath));
  if (p.empty()) return "";
  return CleanSlash(p);
}

Error CheckBackupFolders(const store::Branch& b, const std::vector<store::Job>& others) {
  const std::string folder = CleanDestPath(b);
  if (folder.empty()) return Error();
  if (!IsSftp(b) && !TrimSpace(b.SourcePath).empty()) {
    const std::string source = CleanSlash(b.SourcePath);
    if (LocalNest(folder, source)) {
      bool dest_inside = PathsNest(folder, source) ? folder.size() >= source.size()
                                                   : Resolved(folder).size() >= Resolved(source).size();
      return Error::New(
          FillText(i18n::T(dest_inside ? kDestInSource : kSourceInDest), {{"folder", folder}, {"source", source}}));
    }
  }
  for (const auto& job : others) {
    if (job.ID == b.JobID) continue;
    for (const auto& other : job.Branches) {
      if (other.ID == b.ID || other.Status != store::kBranchActive) continue;
      if (!SameDestination(b, other)) continue;
      const std::string theirs = CleanDestPath(other);
      if (theirs.empty()) continue;
      bool clash = IsSftp(b) ? PathsNest(folder, theirs) : LocalNest(folder, theirs);
      if (!clash) continue;
      return Error::New(
          FillText(i18n::T(kSharedFolder), {{"folder", folder}, {"other", theirs}, {"job", JobLabel(other)}}));
    }
  }
  return Error();
}

}  // namespace qs::app
