/*
 * Writes restored files, links and folders below one root folder, whose descriptor is held open
 * from Open to the destructor. Each write walks down from that descriptor through OpenParent,
 * which follows no symbolic link and makes the folders that are missing. The content first goes to
 * a temporary name in the final folder, gets its times (and a file its mode), and is then renamed,
 * so the final name never shows a half-written file. Folders made on the way are noted in made_
 * under mu_, and SetFolder, meant to be called once all writes are done, changes just those.
 */
#include "restore/target.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "backup/local.h"
#include "backup/transfer.h"
#include "common/files.h"

namespace qs::restore {

namespace {

constexpr size_t kChunk = 1u << 20;
// Used when a rate limit applies, so that bytes are drawn from it in small steps. It must not
// exceed kChunk, the size of the buffer both share.
constexpr size_t kThrottledChunk = 64u << 10;

// Each thread gets one buffer of kChunk bytes at first use and keeps it until it ends. CopyInto
// and HashBack share it, so its content must not be relied on across calls.
char* ThreadBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kChunk]);
  return buf.get();
}

// Eight random bytes become 16 digits, high half first: 0xa7 gives "a7". The fallback is good
// enough because the names need to differ, not to be secret.
std::string RandomHex() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(::random());
  }
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Renames tmp to name in dir without replacing anything there.
Error RenameNoReplace(int dir, const std::string& tmp, const std::string& name, const std::string& tmp_path,
                      const std::string& final_path) {
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return Error();
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link never replaces
    // either (and links a symbolic link itself, not what it points to).
    if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) {
      // The link's errno takes the place of the first one, so an existing name is reported below
      // in the same way whichever call found it.
      e = errno;
    } else {
      ::unlinkat(dir, tmp.c_str(), 0);
      return Error();
    }
  }
  // The message must begin with "target ": Lasting in run.cc goes by that prefix to give up
  // without further attempts.
  if (e == EEXIST) return Error::New("target exists: " + final_path);
  return Error::Sys("rename", tmp_path + " " + final_path, e);
}

Error LinkError(const std::string& path) { return Error::New("target path goes through a symbolic link: " + path); }

// The digest of the first n bytes of fd (read back with pread).
Result<backup::Digest> HashBack(int fd, const std::string& path) {
  backup::Sha256Hasher h;
  char* buf = ThreadBuffer();
  off_t pos = 0;
  for (;;) {
    // Reading at an explicit offset starts at byte 0 even though the descriptor stands at the end
    // after the writes, and goes on until end of file.
    ssize_t r = ::pread(fd, buf, kChunk, pos);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::Sys("read", path, errno);
    if (r == 0) break;
    h.update(buf, static_cast<size_t>(r));
    pos += r;
  }
  return h.finish();
}

// Copies src into fd through the stages; the kernel copies when src is a
// local file and nothing needs to see the bytes.
Error CopyInto(const ContextPtr& ctx, backup::ReadStream& src, int out, const std::string& tmp_path,
               const CopyStages& stages, std::optional<backup::Sha256Hasher>& hasher) {
  // A throttle with rate 0 counts as no limit, which keeps the kernel copy below possible.
  backup::SharedThrottle* limit = (stages.Throttle && stages.Throttle->rate() > 0) ? stages.Throttle : nullptr;
  auto* file = dynamic_cast<backup::FileReadStream*>(&src);
  int64_t total = 0;
  if (file != nullptr && limit == nullptr && !hasher) {
    for (;;) {
      if (Error err = ctx->Err()) return err;
      // Null offsets make the call use and advance both descriptors' own positions. The 8 MiB cap
      // returns control regularly for the cancellation check and the progress report.
      ssize_t r = ::copy_file_range(file->fd(), nullptr, out, nullptr, 8u << 20, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // Falling back to the stream loop is right only while nothing was copied, as both
        // positions are then still at their start; a later error ends the attempt.
        if (total == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        return Error::Sys("write", tmp_path, errno);
      }
      if (r == 0) return Error();
      total += r;
      if (stages.OnBytes) stages.OnBytes(total);
    }
  }
  // The stream chain of the transfer pipeline, innermost first.
  backup::CtxReader cr(ctx, src);
  // top points into the objects declared here, so they must outlive the loop. The hasher comes
  // outermost and sees exactly the bytes that are handed to WriteAll.
  backup::ReadStream* top = &cr;
  std::optional<backup::SharedThrottledReader> tr;
  if (limit) top = &tr.emplace(*limit, *top);
  std::optional<backup::HashingReader> hr;
  if (hasher) top = &hr.emplace(*hasher, *top);
  char* buf = ThreadBuffer();
  const size_t chunk = limit ? kThrottledChunk : kChunk;
  for (;;) {
    auto got = top->Read(buf, chunk);
    if (!got.ok()) return got.error();
    if (*got == 0) return Error();
    if (Error err = WriteAll(out, buf, *got, tmp_path)) return err;
    total += static_cast<int64_t>(*got);
    // The callback gets the running total, not the size of this step.
    if (stages.OnBytes) stages.OnBytes(total);
  }
}

}  // namespace

// Climbs to the nearest path that exists and tests that one: for "/data/new/sub" with only "/data"
// present, "/data" is tested. A relative path with no slash left ends at ".". Nothing is created.
Error CheckWritable(const std::string& root) {
  std::string p = root;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  for (;;) {
    if (::stat(p.c_str(), &st) == 0) break;
    // ENOTDIR means that an element higher up is not a folder; climbing on reaches it, and the
    // folder check after the loop reports it.
    if (errno != ENOENT && errno != ENOTDIR) return Error::Sys("stat", p, errno);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      p = ".";
    } else {
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("target is not a folder: " + p);
  // Making an entry in a folder needs both write and search permission, and AT_EACCESS tests them
  // for the effective user, as the later calls will be.
  if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Error::New("target folder is not writable: " + root);
  }
  return Error();
}

Result<std::unique_ptr<TargetDir>> TargetDir::Open(const std::string& root, const std::string& tag) {
  if (Error err = CheckWritable(root)) return err;
  if (Error err = MkdirAll(root)) return err;
  // The root itself may be a symbolic link to a folder; links are refused only below it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", root, errno);
  return std::unique_ptr<TargetDir>(new TargetDir(root, tag, fd));
}

TargetDir::~TargetDir() { ::close(fd_); }

// Returns a descriptor of the folder that holds rel's last element, which the caller must close.
// For "a/b/c.txt" it opens a, then b inside it, and returns b; "c.txt" itself is not looked at.
Result<int> TargetDir::OpenParent(const std::string& rel) {
  // A fresh descriptor is opened because cur is closed on the way down or by the caller, while fd_
  // must stay open.
  int cur = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return Error::Sys("open", root_, errno);
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) return cur;
    const std::string el = rel.substr(start, slash - start);
    const std::string sofar = rel.substr(0, slash);
    int next = ::openat(cur, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // When another worker makes the same folder first, mkdirat says EEXIST and the open below
      // simply uses it. Only the thread whose call succeeded records the folder.
      if (::mkdirat(cur, el.c_str(), 0755) == 0) {
        MutexLock lock(&mu_);
        made_.insert(sofar);
      } else if (errno != EEXIST) {
        int e = errno;
        ::close(cur);
        return Error::Sys("mkdir", root_ + "/" + sofar, e);
      }
      next = ::openat(cur, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(cur);
    if (next < 0) {
      if (e == ELOOP) return LinkError(root_ + "/" + sofar);
      if (e == ENOTDIR) {
        // O_NOFOLLOW|O_DIRECTORY on a link to a folder also says ENOTDIR.
        struct stat st;
        // The open has already failed; this look only picks the clearer message, whose "target "
        // prefix also stops further attempts.
        if (::lstat((root_ + "/" + sofar).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          return LinkError(root_ + "/" + sofar);
        }
      }
      return Error::Sys("open", root_ + "/" + sofar, e);
    }
    cur = next;
    start = slash + 1;
  }
}

Error TargetDir::WriteFile(const ContextPtr& ctx, const std::string& rel, backup::ReadStream& src, uint32_t mode,
                           const Time& mod_time, bool replace, const CopyStages& stages) {
  if (Error err = ctx->Err()) return err;
  auto parent = OpenParent(rel);
  if (!parent.ok()) return parent.error();
  const int dir = *parent;
  const size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string final_path = root_ + "/" + rel;
  const auto [tmp, tmp_path] = TempName(rel);

  // O_EXCL guarantees a new file, mode 0600 keeps others out until the final mode is set, and
  // O_RDWR is needed because HashBack reads through the same descriptor.
  int out = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(dir);
    return Error::Sys("open", tmp_path, e);
  }
  std::optional<backup::Sha256Hasher> hasher;
  if (stages.Verify) hasher.emplace();
  Error err = CopyInto(ctx, src, out, tmp_path, stages, hasher);
  if (!err && hasher) {
    // Compares what was read from the source with what the written file gives back, before the
    // file gets its final name.
    const backup::Digest want = hasher->finish();
    auto got = HashBack(out, tmp_path);
    if (!got.ok()) {
      err = got.error();
    } else if (*got != want) {
      err = Error::New(backup::kChecksumMismatch);
    }
  }
  if (!err) {
    // fchmod is not subject to the umask. The mask drops the set-id and sticky bits: 04755 becomes
    // 0755.
    if (::fchmod(out, mode == backup::kNoMode ? 0644 : (mode & 0777)) != 0) err = Error::Sys("chmod", tmp_path, errno);
  }
  // Set after the last write, since writing would move the modification time again. The access
  // time gets the same value.
  if (!err && !mod_time.IsZero()) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = mod_time.Unix();
    times[0].tv_nsec = times[1].tv_nsec = mod_time.Nanos();
    if (::futimens(out, times) != 0) err = Error::Sys("chtimes", tmp_path, errno);
  }
  // Closed before the rename, so a write error that surfaces only at close still keeps the file
  // from taking its final name.
  if (::close(out) != 0 && !err) err = Error::Sys("close", tmp_path, errno);
  if (!err) {
    if (replace) {
      struct stat st;
      // Only a regular file may be replaced. When nothing is there any more, fstatat fails and the
      // rename goes ahead.
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        err = S_ISLNK(st.st_mode) ? Error::New("target is a symbolic link: " + final_path)
                                  : Error::New("target is not a file: " + final_path);
      } else if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        err = Error::Sys("rename", tmp_path + " " + final_path, errno);
      }
    } else {
      err = RenameNoReplace(dir, tmp, name, tmp_path, final_path);
    }
  }
  if (err) ::unlinkat(dir, tmp.c_str(), 0);
  ::close(dir);
  return err;
}

// Returns the bare name, for calls relative to the folder's descriptor, and the full path, for
// messages. For "docs/a.txt" both lie in "docs", so the rename stays within one folder.
std::pair<std::string, std::string> TargetDir::TempName(const std::string& rel) const {
  // Hidden, and ending in the backup's temporary suffix, so that a left-over
  // one is never taken into a backup of this folder.
  const size_t slash = rel.rfind('/');
  std::string tmp = ".qsrestore-" + (tag_.empty() ? "" : tag_ + "-") + RandomHex() + std::string(backup::kTempSuffix);
  std::string tmp_path = root_ + "/" + (slash == std::string::npos ? tmp : rel.substr(0, slash + 1) + tmp);
  return {std::move(tmp), std::move(tmp_path)};
}

Error TargetDir::WriteLink(const ContextPtr& ctx, const std::string& rel, const std::string& link_target,
                           const Time& mod_time, bool replace) {
  if (Error err = ctx->Err()) return err;
  // symlinkat takes a C string, so a zero byte inside the text would silently cut the target
  // short.
  if (link_target.empty() || link_target.find('\0') != std::string::npos) {
    return Error::New("invalid link target: " + root_ + "/" + rel);
  }
  auto parent = OpenParent(rel);
  if (!parent.ok()) return parent.error();
  const int dir = *parent;
  const size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string final_path = root_ + "/" + rel;
  const auto [tmp, tmp_path] = TempName(rel);
  // The text is stored as it stands and never resolved, so a link to something that does not exist
  // is restored too.
  if (::symlinkat(link_target.c_str(), dir, tmp.c_str()) != 0) {
    int e = errno;
    ::close(dir);
    return Error::Sys("symlink", tmp_path, e);
  }
  Error err;
  if (!mod_time.IsZero()) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = mod_time.Unix();
    times[0].tv_nsec = times[1].tv_nsec = mod_time.Nanos();
    // Some file systems keep no times of links: that is no failure.
    if (::utimensat(dir, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP) {
      err = Error::Sys("chtimes", tmp_path, errno);
    }
  }
  if (!err && replace) {
    struct stat st;
    // Unlike WriteFile, this replaces an existing symbolic link as well as a regular file.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      err = S_ISDIR(st.st_mode) ? Error::New("target is a folder: " + final_path)
                                : Error::New("target is not a file: " + final_path);
    } else if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
      // A folder that appeared meanwhile is not replaced either (EISDIR).
      err = Error::Sys("rename", tmp_path + " " + final_path, errno);
    }
  } else if (!err) {
    err = RenameNoReplace(dir, tmp, name, tmp_path, final_path);
  }
  if (err) ::unlinkat(dir, tmp.c_str(), 0);
  ::close(dir);
  return err;
}

Error TargetDir::MakeFolder(const std::string& rel) {
  // OpenParent leaves the last element alone, so the added "/." makes it open, and if need be
  // create, every folder of rel itself: "a/b/." yields a and b.
  auto dir = OpenParent(rel + "/.");
  if (!dir.ok()) return dir.error();
  ::close(*dir);
  return Error();
}

void TargetDir::SetFolder(const std::string& rel, uint32_t mode, const Time& mod_time) {
  {
    MutexLock lock(&mu_);
    // Folders that were there before keep their own mode and times. The key has the same form as
    // in OpenParent, relative to the root, such as "a/b".
    if (!made_.count(rel)) return;
  }
  auto parent = OpenParent(rel);
  if (!parent.ok()) return;
  const size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  int fd = ::openat(*parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(*parent);
  if (fd < 0) return;
  // New entries in a folder change its modification time, so this has to follow all writes into
  // it. Failures are not reported.
  if (!mod_time.IsZero()) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = mod_time.Unix();
    times[0].tv_nsec = times[1].tv_nsec = mod_time.Nanos();
    ::futimens(fd, times);
  }
  // Without a recorded mode the folder keeps what mkdirat gave it, 0755 less the umask.
  if (mode != backup::kNoMode) ::fchmod(fd, mode & 0777);
  ::close(fd);
}

}  // namespace qs::restore
