#include "layout/local_fork.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/files.h"
#include "layout/layout.h"

namespace qs::layout {

namespace {

constexpr mode_t kPermMask = 0777;

// Closes fd on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and returns close's errno (0 on success).
  int Close() {
    int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Copies the rest of in to out with read/write.
Error CopyByReadWrite(int in, int out, const std::string& source, const std::string& target) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", source, errno);
    }
    if (n == 0) return Error();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("write", target, errno);
      }
      off += w;
    }
  }
}

// Copies all bytes of in to out: in the kernel (copy_file_range, which can
// share extents on file systems that support it) where that works, else
// through a buffer. Both descriptors' offsets advance, so the buffered copy
// goes on from wherever the kernel copy stopped.
Error CopyBytes(int in, int out, off_t size, const std::string& source, const std::string& target) {
  off_t copied = 0;
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) {
      // Some file systems report 0 instead of an error when they cannot copy
      // in the kernel; a file that should have bytes left is copied by hand.
      if (copied < size) break;
      return Error();
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF ||
        errno == ETXTBSY || errno == EPERM) {
      break;
    }
    return Error::Sys("write", target, errno);
  }
  return CopyByReadWrite(in, out, source, target);
}

// The name a copied file is written under in its folder before it is renamed
// to its own: short whatever the file's name, and ending in the suffix that
// every run cleans up, so that a copy cut short (the program killed) never
// leaves a partial file under a final name.
constexpr const char* kForkTempName = ".qsfork.baktmp";

LinkCall link_call_for_test = nullptr;

// Whether the file systems met so far take unnamed files (O_TMPFILE);
// cleared at the first refusal, and the temporary name is used from then on.
std::atomic<bool> g_unnamed_ok{true};

// The one call that makes a hard link (the name in the folder to_dir, of
// the file name in the folder from_dir; their paths for the test hook): 0
// or the errno value.
int MakeLink(int from_dir, const std::string& from_path, int to_dir, const std::string& to_path, const char* name) {
  if (link_call_for_test != nullptr) {
    return link_call_for_test((from_path + "/" + name).c_str(), (to_path + "/" + name).c_str());
  }
  return linkat(from_dir, name, to_dir, name, 0) == 0 ? 0 : errno;
}

// Whether an errno value of FICLONE says that this file system (or this pair
// of files) cannot clone, as opposed to a failure of the file system.
bool CloneRefused(int e) {
  return e == EOPNOTSUPP || e == ENOTTY || e == EXDEV || e == EINVAL || e == EPERM || e == ENOSYS || e == EBADF ||
         e == ETXTBSY;
}

// Whether an errno value of link says that this file cannot get one more
// link here (it has the most the file system allows, or the file system has
// no links), so a copy must do.
bool LinkRefused(int e) { return e == EMLINK || e == EPERM || e == EOPNOTSUPP || e == EXDEV; }

// How one file was written; Refused when cloning is not possible (nothing
// is left then).
struct Written {
  Error Err;
  bool Refused = false;
};

// One folder being filled: its descriptor and its path (for messages).
struct Dir {
  int Fd;
  const std::string& Path;
};

// Makes the file name in the folder `to` a clone of the open source in,
// with its bits and times, created exclusively under its own name and never
// through a link. The new current folder is fresh and a fork that does not
// complete removes it whole (UndoLocalFork, CleanLocalForkTemps), and a
// clone gets all its bytes in one call: the file is empty or whole, so no
// temporary name is needed (on btrfs, an unnamed file linked in later costs
// a third more than the clone itself). Refused, with nothing left, when the
// file system cannot clone these files.
Written CloneFromSource(int in, const struct stat& st, Dir to, const char* name) {
  Written w;
  const mode_t perm = st.st_mode & kPermMask;
  const std::string target = to.Path + "/" + name;
  Fd out(openat(to.Fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm));
  if (out.get() < 0) {
    w.Err = Error::Sys("open", target, errno);
    return w;
  }
  Error err;
  if (ioctl(out.get(), FICLONE, in) != 0) {
    const int e = errno;
    if (CloneRefused(e)) {
      w.Refused = true;
    } else {
      err = Error::Sys("clone", target, e);
    }
  } else {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.get(), times) != 0) err = Error::Sys("utimes", target, errno);
  }
  // The umask may have narrowed the bits given to open; set them exactly.
  if (!err && !w.Refused && (perm & CreationMask()) != 0 && fchmod(out.get(), perm) != 0) {
    err = Error::Sys("chmod", target, errno);
  }
  int close_errno = out.Close();
  if (!err && !w.Refused && close_errno != 0) err = Error::Sys("close", target, close_errno);
  if (err || w.Refused) unlinkat(to.Fd, name, 0);
  w.Err = err;
  return w;
}

// Writes the file name in the folder `to` as a copy of the open source in:
// as an unnamed file linked in under name when complete, else through a
// temporary file created exclusively and never through a link (the new
// current folder is fresh, so anything under that name was put there since:
// a leftover is removed, a link never followed), then renamed to name, so
// that a copy cut short never lies under a file's name. The copy gets the
// source's permission bits and the current time.
Written CopyFromSource(int in, const struct stat& st, const std::string& source, Dir to, const char* name) {
  Written w;
  const mode_t perm = st.st_mode & kPermMask;
  const std::string target = to.Path + "/" + name;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  // Unnamed where the file system allows: the finished file is linked in
  // under its name in one step, and nothing is left when the program dies.
  bool unnamed = g_unnamed_ok.load(std::memory_order_relaxed);
  int fd = -1;
  if (unnamed) {
    fd = openat(to.Fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, perm);
    if (fd < 0) {
      if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        g_unnamed_ok.store(false, std::memory_order_relaxed);
      unnamed = false;
    }
  }
  if (fd < 0) fd = openat(to.Fd, kForkTempName, flags, perm);
  if (fd < 0 && errno == EEXIST && unlinkat(to.Fd, kForkTempName, 0) == 0)
    fd = openat(to.Fd, kForkTempName, flags, perm);
  if (fd < 0) {
    w.Err = Error::Sys("open", to.Path + "/" + kForkTempName, errno);
    return w;
  }
  Fd out(fd);
  Error err = CopyBytes(in, out.get(), st.st_size, source, target);
  // The umask may have narrowed the bits given to open; set them exactly.
  if (!err && (perm & CreationMask()) != 0 && fchmod(out.get(), perm) != 0) {
    err = Error::Sys("chmod", target, errno);
  }
  if (unnamed) {
    // Linked in before it is closed (closing an unnamed file frees it). A
    // name taken meanwhile is never replaced: the link fails instead.
    bool linked = false;
    if (!err) {
      if (const int e = LinkUnnamed(out.get(), to.Fd, name); e == 0) {
        linked = true;
      } else {
        err = Error::Sys("link", target, e);
      }
    }
    int close_errno = out.Close();
    if (!err && close_errno != 0) err = Error::Sys("close", target, close_errno);
    if (err && linked) unlinkat(to.Fd, name, 0);
    w.Err = err;
    return w;
  }
  int close_errno = out.Close();
  if (!err && close_errno != 0) err = Error::Sys("close", target, close_errno);
  // rename replaces a link under the final name itself, never its target.
  if (!err && renameat(to.Fd, kForkTempName, to.Fd, name) != 0) {
    err = Error::Sys("rename", to.Path + "/" + kForkTempName + " " + target, errno);
  }
  if (err) unlinkat(to.Fd, kForkTempName, 0);
  w.Err = err;
  return w;
}

constexpr size_t kMaxFallbackSamples = 20;

// Puts the files of a fork into the new current folder in the fork's way of
// sharing, stepping down for the rest of the fork when the first file shows
// that the way does not work here after all.
class Sharer {
 public:
  Sharer(std::string method, LocalForkResult* out) : method_(std::move(method)), out_(out) {}

  // Puts the regular file name of the folder `from` into the folder `to`; a
  // source that turns out not to be a regular file when opened is skipped.
  Error Put(Dir from, Dir to, const char* name) {
    if (method_ == kShareLink) {
      const int e = MakeLink(from.Fd, from.Path, to.Fd, to.Path, name);
      if (e == 0) {
        out_->Linked++;
        return Error();
      }
      const std::string source = from.Path + "/" + name;
      if (!LinkRefused(e)) return Error::Sys("link", source + " " + to.Path + "/" + name, e);
      if (out_->Linked == 0 && e != EMLINK) {
        method_ = kShareCopy;  // no links here after all
      } else {
        out_->LinkFallbacks++;
        if (out_->FallbackSamples.size() < kMaxFallbackSamples) {
          out_->FallbackSamples.push_back(to.Path + "/" + name + ": " + Error::Sys("link", source, e).message());
        }
      }
    }
    // O_NONBLOCK: a special file swapped in after the listing must not hang
    // the open; it has no effect on regular files.
    Fd in(openat(from.Fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    const std::string source = from.Path + "/" + name;
    if (in.get() < 0) {
      if (errno == ELOOP) return Error();  // became a symbolic link
      return Error::Sys("open", source, errno);
    }
    struct stat st;
    if (fstat(in.get(), &st) != 0) return Error::Sys("stat", source, errno);
    if (!S_ISREG(st.st_mode)) return Error();
    if (method_ == kShareClone) {
      Written w = CloneFromSource(in.get(), st, to, name);
      if (!w.Refused) {
        if (!w.Err) out_->Cloned++;
        return w.Err;
      }
      if (out_->Cloned == 0) {
        // No clones here after all: links, else copies, for every file.
        method_ = kShareLink;
        in.Close();
        return Put(from, to, name);
      }
    }
    Written w = CopyFromSource(in.get(), st, source, to, name);
    if (!w.Err) out_->Copied++;
    return w.Err;
  }

  const std::string& method() const { return method_; }

 private:
  std::string method_;
  LocalForkResult* out_;
};

// Sets the permission bits of a folder made by the fork, not through a link
// that replaced it.
Error SetFolderBits(const std::string& path, mode_t perm) {
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Error::Sys("chmod", path, errno);
  if (fchmod(dir.get(), perm) != 0) return Error::Sys("chmod", path, errno);
  return Error();
}

// Puts the content of the open folder `from` into the open folder `to`, in
// lexical order of names, each folder's content right after the folder.
// Folders are filled while writable by us and get their own bits afterwards,
// so a read-only folder is copied with its content. Neither descriptor is
// closed.
Error CopyDirContent(Dir from, Dir to, Sharer& sharer) {
  struct Entry {
    std::string Name;
    unsigned char Type;
  };
  std::vector<Entry> entries;
  {
    // A descriptor of its own for the listing (closedir closes it).
    int fd = openat(from.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::Sys("open", from.Path, errno);
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      int e = errno;
      close(fd);
      return Error::Sys("open", from.Path, e);
    }
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      entries.push_back(Entry{n, entry->d_type});
      errno = 0;
    }
    int e = errno;
    closedir(dir);
    if (e != 0) return Error::Sys("readdirent", from.Path, e);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  for (const auto& entry : entries) {
    const char* name = entry.Name.c_str();
    unsigned char type = entry.Type;
    struct stat st;
    if (type == DT_DIR || type == DT_UNKNOWN) {
      if (fstatat(from.Fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::Sys("lstat", from.Path + "/" + entry.Name, errno);
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      const std::string source = from.Path + "/" + entry.Name;
      const std::string target = to.Path + "/" + entry.Name;
      if (mkdirat(to.Fd, name, 0700) != 0) return Error::Sys("mkdir", target, errno);
      // Not through a link that replaced the folder since it was listed.
      Fd sub_from(openat(from.Fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub_from.get() < 0) return Error::Sys("open", source, errno);
      Fd sub_to(openat(to.Fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub_to.get() < 0) return Error::Sys("open", target, errno);
      if (Error err = CopyDirContent(Dir{sub_from.get(), source}, Dir{sub_to.get(), target}, sharer)) return err;
      if (fchmod(sub_to.get(), st.st_mode & kPermMask) != 0) return Error::Sys("chmod", target, errno);
    } else if (type == DT_REG) {
      if (Error err = sharer.Put(from, to, name)) return err;
    }
    // Symbolic links, pipes, sockets and devices are not copied.
  }
  return Error();
}

// Opens the two top folders and fills `to` from `from`.
Error CopyTree(const std::string& from, const std::string& to, Sharer& sharer) {
  Fd from_fd(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from_fd.get() < 0) return Error::Sys("open", from, errno);
  Fd to_fd(open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (to_fd.get() < 0) return Error::Sys("open", to, errno);
  return CopyDirContent(Dir{from_fd.get(), from}, Dir{to_fd.get(), to}, sharer);
}

// Renames from to to, failing with EEXIST instead of replacing an existing
// (empty) folder that appeared in the meantime.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot refuse a replacement; the caller checked that
  // nothing is there.
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void SetLinkCallForTest(LinkCall call) { link_call_for_test = call; }

std::string ProbeShareMethod(const std::string& dir) {
  const std::string a = dir + "/.qsprobe-a.baktmp";
  const std::string b = dir + "/.qsprobe-b.baktmp";
  unlink(a.c_str());
  unlink(b.c_str());
  std::string method = kShareCopy;
  int fa = open(a.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fa >= 0) {
    Fd in(fa);
    if (write(in.get(), "q", 1) == 1) {
      Fd out(open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (out.get() >= 0 && ioctl(out.get(), FICLONE, in.get()) == 0) {
        method = kShareClone;
      } else {
        unlink(b.c_str());
        int e = link_call_for_test != nullptr                              ? link_call_for_test(a.c_str(), b.c_str())
                : linkat(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 0) == 0 ? 0
                                                                           : errno;
        if (e == 0) method = kShareLink;
      }
    }
  }
  unlink(a.c_str());
  unlink(b.c_str());
  return method;
}

namespace {

// Removes a folder the fork made, with everything in it, never through a
// link; folders the copy made read-only are opened up for their owner first.
Error RemoveMadeTree(int parent_fd, const std::string& name, const std::string& path) {
  int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    if (errno != ENOTDIR && errno != ELOOP) return Error::Sys("open", path, errno);
    if (unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return Error::Sys("unlink", path, errno);
    return Error();
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) (void)fchmod(fd, (st.st_mode & kPermMask) | 0700);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    close(fd);
    return Error::Sys("open", path, e);
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string n = entry->d_name;
    if (n != "." && n != "..")
      entries.emplace_back(std::move(n), entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN);
    errno = 0;
  }
  Error err = errno != 0 ? Error::Sys("readdirent", path, errno) : Error();
  for (const auto& [n, folder] : entries) {
    if (err) break;
    if (folder) {
      err = RemoveMadeTree(dirfd(dir), n, path + "/" + n);
    } else if (unlinkat(dirfd(dir), n.c_str(), 0) != 0 && errno != ENOENT) {
      err =
          errno == EISDIR ? RemoveMadeTree(dirfd(dir), n, path + "/" + n) : Error::Sys("unlink", path + "/" + n, errno);
    }
  }
  closedir(dir);
  if (err) return err;
  if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Error::Sys("rmdir", path, errno);
  return Error();
}

// Puts the frozen version at temp back as the current folder, removing
// what stands under the current folder's name (the partial copy).
Error PutBack(const std::string& temp, const std::string& current) {
  if (Error err = RemoveMadeTree(AT_FDCWD, current, current)) return Error::Wrap("undo fork", err);
  if (int e = RenameNoReplace(temp, current); e != 0) {
    return Error::Wrap("undo fork", Error::Sys("rename", temp + " " + current, e));
  }
  return Error();
}

// The temporary fork folders in a project folder (folders only, never a
// link), by name.
Result<std::vector<std::string>> ForkTemps(const std::string& project_dir) {
  std::vector<std::string> out;
  int fd = open(project_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return Error::Sys("open", project_dir, errno);
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    close(fd);
    return Error::Sys("open", project_dir, e);
  }
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    struct stat st;
    if (IsForkTempName(name) && fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      out.push_back(std::move(name));
    }
    errno = 0;
  }
  int e = errno;
  closedir(dir);
  if (e != 0) return Error::Sys("readdirent", project_dir, e);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

LocalForkResult BeginLocalFork(const std::string& root, const std::string& project, const std::string& fork_name,
                               const LocalForkOptions& options) {
  LocalForkResult result;
  const std::string current = CurrentPathLocal(root, project);
  const std::string fork = ForkPathLocal(root, project, fork_name);
  const std::string temp = JoinLocal({ProjectDirLocal(root, project), ForkTempName(ForkFolderName(fork_name))});

  struct stat st;
  if (stat(current.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      result.Err = Error::Sys("stat", current, errno);
      return result;
    }
    if (Error err = MkdirAll(current, 0755)) {
      result.Err = err;
      return result;
    }
  }

  const Error exists = Error::New("folder already exists: " + fork);
  if (lstat(fork.c_str(), &st) == 0) {
    result.Err = exists;
    return result;
  }
  // What a fork cut short left is dealt with first (CleanLocalForkTemps):
  // until then the current folder may be a partial copy.
  auto left = ForkTemps(ProjectDirLocal(root, project));
  if (!left.ok() || !left->empty()) {
    result.Err = !left.ok() ? left.error()
                            : Error::New("an earlier fork was cut short: " +
                                         JoinLocal({ProjectDirLocal(root, project), left->front()}));
    return result;
  }

  // A name the project folder cannot hold fails before anything moves (the
  // last rename would fail on it).
  const long name_max = pathconf(ProjectDirLocal(root, project).c_str(), _PC_NAME_MAX);
  int e = name_max > 0 && PathBase(fork).size() > static_cast<size_t>(name_max) ? ENAMETOOLONG : 0;
  if (e == 0) e = RenameNoReplace(current, temp);
  if (e != 0) {
    result.Err = Error::Wrap("rename current to fork", Error::Sys("rename", current + " " + fork, e));
    return result;
  }

  if (Error err = MkdirAll(current, 0755)) {
    (void)RenameNoReplace(temp, current);  // a failure leaves the folder for CleanLocalForkTemps
    result.Err = err;
    return result;
  }

  result.ForkPath = fork;
  result.TempPath = temp;
  result.CurrentPath = current;
  Sharer sharer(options.Share ? ProbeShareMethod(current) : kShareCopy, &result);
  Error err = CopyTree(temp, current, sharer);
  result.Method = sharer.method();
  // The new current folder keeps the frozen one's bits, like every folder in it.
  if (!err && lstat(temp.c_str(), &st) == 0) err = SetFolderBits(current, st.st_mode & kPermMask);
  if (err) result.Err = Error::Wrap("copy to new current", err);
  return result;
}

Error FinishLocalFork(const LocalForkResult& begun) {
  // The frozen version keeps the manifest of the folder it was (the new
  // current folder holds the same files, so the current one stays). A
  // version without one is checked against nothing, no failure of the fork.
  if (auto text = ReadFile(begun.CurrentPath + kManifestSuffix); text.ok()) {
    (void)ReplaceFile(begun.ForkPath + kManifestSuffix, *text, 0644);
  }
  if (int e = RenameNoReplace(begun.TempPath, begun.ForkPath); e != 0) {
    return e == EEXIST ? Error::New("folder already exists: " + begun.ForkPath)
                       : Error::Sys("rename", begun.TempPath + " " + begun.ForkPath, e);
  }
  return Error();
}

Error UndoLocalFork(const LocalForkResult& begun) { return PutBack(begun.TempPath, begun.CurrentPath); }

LocalForkResult ForkLocal(const std::string& root, const std::string& project, const std::string& fork_name,
                          const LocalForkOptions& options) {
  LocalForkResult result = BeginLocalFork(root, project, fork_name, options);
  if (result.TempPath.empty()) return result;
  if (Error err = FinishLocalFork(result)) {
    if (!result.Err) result.Err = err;
    return result;
  }
  // A failed copy names the frozen version's files where they lie now.
  if (std::string text = result.Err.message(); result.Err && text.find(result.TempPath) != std::string::npos) {
    for (size_t at = 0; (at = text.find(result.TempPath, at)) != std::string::npos; at += result.ForkPath.size()) {
      text.replace(at, result.TempPath.size(), result.ForkPath);
    }
    result.Err = Error::New(text);
  }
  return result;
}

Error CleanLocalForkTemps(const std::string& project_dir, const std::vector<std::string>& recorded) {
  const std::string project = JoinLocal({project_dir});
  auto temps = ForkTemps(project);
  if (!temps.ok()) return temps.error();
  const std::string current = JoinLocal({project, kCurrentFolderName});
  Error first;
  for (const auto& name : *temps) {
    const std::string temp = JoinLocal({project, name});
    std::string finished;
    for (const auto& path : recorded) {
      const std::string folder = JoinLocal({path});
      if (PathDir(folder) == project && ForkTempName(PathBase(folder)) == name) finished = folder;
    }
    Error err;
    struct stat st;
    if (!finished.empty()) {
      // Recorded: the fork only lacks its last rename. A folder already
      // under that name is left as it is, and so is this one.
      if (lstat(finished.c_str(), &st) == 0) continue;
      if (int e = RenameNoReplace(temp, finished); e != 0) err = Error::Sys("rename", temp + " " + finished, e);
    } else {
      err = PutBack(temp, current);
    }
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace qs::layout
