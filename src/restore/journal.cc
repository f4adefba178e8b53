#include "restore/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>

#include "backup/destination.h"
#include "common/files.h"

namespace qs::restore {

namespace {

constexpr char kMagic[] = "qs-restore-journal-1";
constexpr std::string_view kPrefix = ".qsrestore-";

// A descriptor of the folder rel below dir_fd, opened element by element
// without following links; -1 with errno set when it cannot be.
int OpenBelow(int dir_fd, const std::string& rel) {
  int cur = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (cur >= 0 && start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string el = rel.substr(start, slash - start);
    int next = ::openat(cur, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(cur);
    errno = e;
    cur = next;
    start = slash + 1;
  }
  return cur;
}

}  // namespace

std::string TagOf(const std::string& run_id) {
  std::string tag;
  for (char c : run_id) {
    if (std::isalnum(static_cast<unsigned char>(c)) && tag.size() < 16) tag += c;
  }
  return tag;
}

std::vector<std::string> FoldersOf(const Plan& plan) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : plan.Items) {
    const size_t slash = item.TargetRel.rfind('/');
    std::string dir = slash == std::string::npos ? "" : item.TargetRel.substr(0, slash);
    if (seen.insert(dir).second) out.push_back(std::move(dir));
  }
  return out;
}

Error WriteJournal(const std::string& path, const Journal& j) {
  std::string text = kMagic;
  for (const std::string* field : {&j.RunID, &j.BranchID, &j.Target, &j.Tag}) {
    text += '\0';
    text += *field;
  }
  for (const auto& f : j.Folders) {
    text += '\0';
    text += f;
  }
  if (Error err = MkdirAll(PathDir(path), 0700)) return err;
  return ReplaceFile(path, text, 0600);
}

Result<Journal> ReadJournal(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t nul = text->find('\0', start);
    fields.push_back(text->substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  if (fields.size() < 5 || fields[0] != kMagic || fields[3].empty() || fields[3].front() != '/' || fields[4].empty()) {
    return Error::New("not a restore journal: " + path);
  }
  Journal j{fields[1], fields[2], fields[3], fields[4], {}};
  j.Folders.assign(fields.begin() + 5, fields.end());
  return j;
}

bool IsRestoreTemporary(const std::string& name, const std::string& tag) {
  const std::string head = std::string(kPrefix) + tag + "-";
  const std::string_view suffix = backup::kTempSuffix;
  return !tag.empty() && name.size() > head.size() + suffix.size() && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Error CleanTemporaries(const Journal& j, int64_t* removed) {
  if (removed) *removed = 0;
  int root = ::open(j.Target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Error::Sys("open", j.Target, errno);
  Error first;
  for (const auto& rel : j.Folders) {
    if (!CleanRelPath(rel)) continue;
    int dfd = OpenBelow(root, rel);
    if (dfd < 0) continue;  // gone, or a link now: nothing of ours can be there
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      ::close(dfd);
      continue;
    }
    std::vector<std::string> ours;
    while (struct dirent* de = ::readdir(dir)) {
      if (IsRestoreTemporary(de->d_name, j.Tag)) ours.emplace_back(de->d_name);
    }
    for (const auto& name : ours) {
      struct stat st;
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) {
        if (removed) (*removed)++;
      } else if (errno != ENOENT && !first) {
        first = Error::Sys("remove", j.Target + "/" + (rel.empty() ? name : rel + "/" + name), errno);
      }
    }
    ::closedir(dir);
  }
  ::close(root);
  return first;
}

}  // namespace qs::restore
