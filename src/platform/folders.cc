/*
 * Works out the program's paths as a chain: the user's configuration folder, then the program's
 * own folder in it, then the database file or the logs folder. A failure at one step is returned
 * by the later ones, so a caller gets either a path or the first error. The clean-up starts from
 * the end of that chain, so a missing logs folder is created before it is listed. It gathers the
 * matching names, closes the listing, and only then deletes by age.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "common/files.h"

namespace qs::platform {

namespace {

constexpr char kAppFolder[] = "quillstow";
constexpr char kDBFile[] = "backup.db";
constexpr char kLogsFolder[] = "logs";
constexpr char kLogPrefix[] = "run-";
constexpr char kLogSuffix[] = ".jsonl";

// Avoids a doubled slash: "/cfg/" and "quillstow" give "/cfg/quillstow", the same as for "/cfg".
std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// compare stops at the end of s, so a shorter s is simply unequal; HasSuffix needs its size check
// because the subtraction would wrap around.
bool HasPrefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool HasSuffix(const std::string& s, const std::string& x) {
  return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

}  // namespace

Result<std::string> UserConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the XDG base
  // directory rules ask.
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  std::string home;
  if (const char* h = getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      // pw_dir points into buf, so the text is copied before buf goes out of scope.
      home = found->pw_dir;
    }
  }
  if (home.empty() || home[0] != '/') {
    return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return Join(home, ".config");
}

Result<std::string> ConfigDir() {
  auto base = UserConfigDir();
  if (!base.ok()) return base.error();
  std::string dir = Join(*base, kAppFolder);
  // Private: it holds the database and may hold the password key file.
  if (Error err = MkdirAll(dir, 0700)) return err;
  return dir;
}

Result<std::string> DBPath() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  return Join(*dir, kDBFile);
}

Result<std::string> LogsDir() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  std::string logs = Join(*dir, kLogsFolder);
  if (Error err = MkdirAll(logs, 0700)) return err;
  return logs;
}

Error CleanupOldLogFiles(std::chrono::nanoseconds max_age) {
  if (max_age <= std::chrono::nanoseconds::zero()) max_age = kLogRetention;
  auto logs = LogsDir();
  if (!logs.ok()) return logs.error();

  DIR* dir = opendir(logs->c_str());
  if (dir == nullptr) return Error::Sys("open", *logs, errno);
  std::vector<std::string> candidates;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (HasPrefix(name, kLogPrefix) && HasSuffix(name, kLogSuffix)) candidates.push_back(std::move(name));
    errno = 0;
  }
  // Saved first, since closedir may overwrite errno.
  int e = errno;
  closedir(dir);
  if (e != 0) return Error::Sys("readdirent", *logs, e);

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& name : candidates) {
    const std::string path = Join(*logs, name);
    struct stat st;
    // Sub-folders are never touched; a file whose time cannot be read stays.
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // The age in nanoseconds, wide enough for any file time and max_age.
    const __int128 age =
        static_cast<__int128>(now.tv_sec - st.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - st.st_mtim.tv_nsec);
    // A file exactly max_age old stays, as does one dated in the future, whose age is negative.
    if (age > max_age.count()) unlink(path.c_str());
  }
  return Error();
}

}  // namespace qs::platform
