/*
 * Cleans and splits paths as plain text, reads and writes whole files, and makes or opens entries
 * below a folder held as a descriptor. The descriptor walks take one name at a time: each step is
 * opened relative to the one before, which is then closed, while the caller's dir_fd stays open.
 * An errno needed for a result is captured before cleanup calls can overwrite it. State kept
 * between calls is the cached creation mask and the flag that records whether openat2 works.
 */
#include "common/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace qs {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  // Output elements; "leading_dotdot" counts the leading ".." kept in a
  // relative path.
  std::vector<std::string_view> elems;
  size_t leading_dotdot = 0;
  std::string_view rest(path);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view elem = rest.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // More elements than leading ".." means the last one is a real name that ".." can cancel.
      // "a/../../b" drops "a", keeps the second ".." and gives "../b". In a rooted path the count
      // stays 0, so ".." at the root finds nothing to remove and is dropped.
      if (elems.size() > leading_dotdot) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        ++leading_dotdot;
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may set errno itself, so the read's error is saved first.
      int e = errno;
      ::close(fd);
      return Error::Sys("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string PathDir(const std::string& path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut text so that "/a" leaves "/" and not "", which CleanPath would turn
  // into ".".
  return CleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

std::string PathBase(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  // Trailing slashes go first, or "a/b//" would give an empty last element instead of "b".
  std::string trimmed = path.substr(0, end + 1);
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Recurses towards the root until an ancestor exists, then creates the missing folders on the way
// back. An ancestor that exists but is not a folder ends it with ENOTDIR, naming that ancestor.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // A slash at position 0 is the root itself; recursing there would ask for the empty path.
  if (slash != std::string::npos && slash > 0) {
    Error err = MkdirAll(path.substr(0, slash), mode);
    if (err) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // A concurrent creator, or a parent that is a link to a folder.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, e);
  }
  return Error();
}

bool HasNul(const std::string& path) { return std::memchr(path.data(), 0, path.size()) != nullptr; }

mode_t CreationMask() {
  // Reading the mask through umask() would change it for a moment for every
  // thread; the kernel reports it in the process status instead.
  static const mode_t kMask = [] {
    Result<std::string> status = ReadFile("/proc/self/status");
    if (status.ok()) {
      size_t at = status->find("\nUmask:");
      // The 7 skips "\nUmask:"; strtoul then passes over the blank and reads octal digits, so
      // "0022" gives 022.
      if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
    }
    return static_cast<mode_t>(0777);  // unknown: callers then always set the bits themselves
  }();
  return kMask;
}

namespace {

// 1: openat2 works, 0: not tried yet, -1: the kernel (or a sandbox) refuses it.
std::atomic<int> g_openat2{0};

// The component-by-component road of OpenBeneath.
int OpenBeneathByParts(int dir_fd, const std::string& rel_path, int flags, mode_t mode) {
  int fd = dir_fd;
  size_t start = 0;
  for (;;) {
    size_t slash = rel_path.find('/', start);
    if (slash == std::string::npos) break;
    const std::string part = rel_path.substr(start, slash - start);
    int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    // With O_DIRECTORY a symbolic link is refused as ENOTDIR, the same as a plain file. Looking at
    // the entry itself tells them apart, so that a link is reported as ELOOP, as openat2 does.
    if (next < 0 && e == ENOTDIR) {
      struct stat st;
      if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    }
    if (fd != dir_fd) ::close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
    start = slash + 1;
  }
  // Only the last name gets the caller's flags and mode. For "a/b/c" the loop has opened "a" and
  // "b", and start is 4, the position of "c"; a path without a slash comes here directly with
  // dir_fd.
  int out = ::openat(fd, rel_path.c_str() + start, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  if (fd != dir_fd) ::close(fd);
  errno = e;
  return out;
}

}  // namespace

std::string SelfFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int LinkUnnamed(int fd, int dir_fd, const char* name) {
  // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open
  // file and not the entry.
  return ::linkat(AT_FDCWD, SelfFdPath(fd).c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int OpenBeneath(int dir_fd, const std::string& rel_path, int flags, mode_t mode) {
  if (g_openat2.load(std::memory_order_relaxed) >= 0) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, dir_fd, rel_path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      // Once a call has worked, a later EPERM is taken as the answer for that path and no longer
      // as a sign that the system call is blocked.
      g_openat2.store(1, std::memory_order_relaxed);
      return static_cast<int>(fd);
    }
    // ENOSYS: an old kernel; EPERM from a sandbox that filters the call
    // before it ever worked.
    if (!(errno == ENOSYS || (errno == EPERM && g_openat2.load(std::memory_order_relaxed) == 0))) return -1;
    // This call goes on to the fallback below, and calls that read -1 skip openat2. Relaxed order
    // is enough because the flag guards no other data.
    g_openat2.store(-1, std::memory_order_relaxed);
  }
  return OpenBeneathByParts(dir_fd, rel_path, flags, mode);
}

Error MkdirAllBeneath(int dir_fd, const std::string& rel_dir, mode_t mode, const std::string& display_root) {
  if (rel_dir.empty() || rel_dir == ".") return Error();
  int fd = dir_fd;
  Error err;
  size_t start = 0;
  // For "a/b" the second part sets start to 4, past the size of 3, and the loop ends. A trailing
  // slash would leave one more, empty part, which cannot be opened, so rel_dir must be clean.
  while (start <= rel_dir.size()) {
    size_t slash = rel_dir.find('/', start);
    if (slash == std::string::npos) slash = rel_dir.size();
    const std::string part = rel_dir.substr(start, slash - start);
    const std::string shown = display_root + "/" + rel_dir.substr(0, slash);
    int next = -1;
    // Replacing a link takes all three attempts: the first removes it, the second finds nothing
    // and makes the folder, the third opens it.
    for (int attempt = 0; attempt < 3 && next < 0; ++attempt) {
      next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) break;
      if (errno == ENOENT) {
        // EEXIST means someone else made the entry first; the next attempt opens it and finds out
        // what it is.
        if (::mkdirat(fd, part.c_str(), mode) != 0 && errno != EEXIST) {
          err = Error::Sys("mkdir", shown, errno);
          break;
        }
        continue;
      }
      if (errno != ENOTDIR && errno != ELOOP) {
        err = Error::Sys("open", shown, errno);
        break;
      }
      struct stat st;
      if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The entry vanished between the open and this look, so the next attempt starts afresh.
        if (errno == ENOENT) continue;
        err = Error::Sys("lstat", shown, errno);
        break;
      }
      if (!S_ISLNK(st.st_mode)) {
        err = Error::Sys("mkdir", shown, ENOTDIR);
        break;
      }
      // A link where the mirror needs a folder: the link goes, a real folder
      // takes its place; nothing is written where it pointed.
      if (::unlinkat(fd, part.c_str(), 0) != 0 && errno != ENOENT) {
        err = Error::Sys("unlink", shown, errno);
        break;
      }
    }
    // The attempts ran out without a definite error, because the entry kept changing meanwhile.
    if (!err && next < 0) err = Error::Sys("mkdir", shown, ELOOP);
    if (fd != dir_fd) ::close(fd);
    if (err) return err;
    fd = next;
    start = slash + 1;
  }
  if (fd != dir_fd) ::close(fd);
  return Error();
}

Error WriteAll(int fd, const std::string& content, const std::string& name) {
  return WriteAll(fd, content.data(), content.size(), name);
}

Error WriteAll(int fd, const char* data, size_t n, const std::string& name) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(fd, data + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::Sys("write", name, errno);
    // A write may take fewer bytes than asked; the next round goes on from the first byte not yet
    // written.
    put += static_cast<size_t>(w);
  }
  return Error();
}

Error WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  // The umask cuts this mode, and a file that already exists ignores it, hence the fchmod after
  // writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Sys("open", path, errno);
  Error err = WriteAll(fd, content, path);
  ::fchmod(fd, mode);
  // An earlier write error is kept, being the first cause; close is still called so the descriptor
  // does not leak.
  if (::close(fd) != 0 && !err) err = Error::Sys("close", path, errno);
  return err;
}

Error ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  // mkostemp writes the chosen name into tmp, so later steps and messages use the real name. The
  // same folder keeps the rename within one file system, where it is atomic.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", tmp, errno);
  Error err;
  // mkostemp creates the file with 0600, whatever mode was asked for.
  if (::fchmod(fd, mode) != 0) err = Error::Sys("chmod", tmp, errno);
  if (!err) err = WriteAll(fd, content, tmp);
  if (::close(fd) != 0 && !err) err = Error::Sys("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::Sys("rename", tmp + " " + path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace qs
