/*
 * Walks one version's folder by open descriptors, either adding up the bytes it alone holds or
 * deleting it. Each walk opens entries relative to their parent's descriptor with O_NOFOLLOW, so a
 * link swapped in midway leads nowhere. A descriptor handed down to a folder's walk belongs to
 * that walk, which closes it on failure too. The sum recurses in OwnBytesIn; deletion alternates
 * between emptying a folder and removing its entry, with one Remover carrying the counts through
 * all levels.
 */
#include "layout/local_version.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "layout/layout.h"

namespace qs::layout {

namespace {

constexpr int64_t kReportEvery = 256;

// The bytes of the open regular file fd that it holds alone, by its extents;
// its size when the file system reports none.
int64_t OwnBytesOfFile(int fd, const struct stat& st) {
  // Another name keeps the data alive, so deleting this one frees nothing.
  if (st.st_nlink > 1) return 0;
  constexpr uint32_t kExtents = 64;
  std::vector<char> buf(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buf.data());
  int64_t own = 0;
  uint64_t start = 0;
  for (;;) {
    // The kernel fills in the same buffer it reads the request from, so the previous round's
    // answer is cleared first.
    std::fill(buf.begin(), buf.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return st.st_size;  // the file system does not tell
    if (map->fm_mapped_extents == 0) return std::min<int64_t>(own, st.st_size);
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      // A 5000-byte file in one unshared 8192-byte extent adds 8192 here and is cut to 5000 on
      // return.
      if ((e.fe_flags & FIEMAP_EXTENT_SHARED) == 0) own += static_cast<int64_t>(e.fe_length);
      // The next round resumes behind the last extent seen: 100 extents take two calls, 64 and
      // then 36.
      start = e.fe_logical + e.fe_length;
      if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
    // Extents cover whole blocks; a file holds no more than its bytes.
    if (last) return std::min<int64_t>(own, st.st_size);
  }
}

// Adds to total and takes over dir_fd. Entries that cannot be opened are skipped uncounted, so the
// sum may come out low without an error.
Error OwnBytesIn(int dir_fd, const std::string& path, const ContextPtr& ctx, int64_t& total) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    int e = errno;
    // fdopendir takes the descriptor only on success; errno is saved before close can change it.
    close(dir_fd);
    return Error::Sys("open", path, e);
  }
  Error err;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if ((err = ctx->Err())) break;
    const unsigned char type = entry->d_type;
    // DT_UNKNOWN passes because some file systems give no type; fstat below decides.
    if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO.
    int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // gone, or a link that took its place
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The recursive call closes fd, so only the other branch does.
      if ((err = OwnBytesIn(fd, path + "/" + name, ctx, total))) break;
    } else {
      if (S_ISREG(st.st_mode)) total += OwnBytesOfFile(fd, st);
      close(fd);
    }
    errno = 0;
  }
  closedir(dir);
  return err;
}

class Remover {
 public:
  Remover(const ContextPtr& ctx, const RemoveProgress& progress) : ctx_(ctx), progress_(progress) {}

  // Empties the open folder dir_fd (owned) named path.
  Error Empty(int dir_fd, const std::string& path) {
    struct stat st;
    // Removing entries needs write and search rights on their folder: 0555 becomes 0755, other
    // bits stay.
    if (fstat(dir_fd, &st) == 0 && (st.st_mode & 0700) != 0700) fchmod(dir_fd, (st.st_mode & 07777) | 0700);
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
      int e = errno;
      close(dir_fd);
      return Error::Sys("open", path, e);
    }
    Error err;
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if ((err = Tick())) break;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat est;
        is_dir = fstatat(dirfd(dir), name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
      }
      if ((err = RemoveEntry(dirfd(dir), name, path + "/" + name, is_dir))) break;
      errno = 0;
    }
    closedir(dir);
    return err;
  }

  // is_dir is only a hint: a folder met as a file (EISDIR) falls through to the folder steps. An
  // entry already gone counts as success.
  Error RemoveEntry(int parent_fd, const char* name, const std::string& path, bool is_dir) {
    if (!is_dir) {
      if (unlinkat(parent_fd, name, 0) == 0) {
        removed_++;
        return Error();
      }
      if (errno == ENOENT) return Error();
      if (errno != EISDIR) return Error::Sys("unlinkat", path, errno);
    }
    int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Error();
      // A link (ELOOP) or a file (ENOTDIR) that took the folder's place.
      if (errno == ELOOP || errno == ENOTDIR) {
        if (unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return Error();
      }
      return Error::Sys("open", path, errno);
    }
    if (Error err = Empty(fd, path)) return err;
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return Error::Sys("unlinkat", path, errno);
    removed_++;
    return Error();
  }

  void Report() {
    if (progress_) progress_(removed_);
  }

 private:
  Error Tick() {
    // Counts entries before their removal, so in a flat folder the first report, at the 256th,
    // says 255.
    if (++seen_ % kReportEvery != 0) return Error();
    Report();
    return ctx_->Err();
  }

  // Both are references: the caller's objects must outlive the Remover.
  const ContextPtr& ctx_;
  const RemoveProgress& progress_;
  int64_t removed_ = 0;
  int64_t seen_ = 0;
};

}  // namespace

Result<int64_t> LocalVersionOwnBytes(const std::string& path, const ContextPtr& ctx) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  int64_t total = 0;
  if (Error err = OwnBytesIn(fd, path, ctx ? ctx : Context::Background(), total)) return err;
  return total;
}

Error RemoveLocalVersion(const std::string& path, const ContextPtr& ctx, const RemoveProgress& progress) {
  const ContextPtr c = ctx ? ctx : Context::Background();
  // Checked up front because Tick first looks at the context at the 256th entry.
  if (Error err = c->Err()) return err;
  Remover remover(c, progress);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : Error::Sys("lstat", path, errno);
  // With AT_FDCWD the top path goes through the same steps as an inner entry; a link given as path
  // is itself unlinked.
  Error err = remover.RemoveEntry(AT_FDCWD, path.c_str(), path, S_ISDIR(st.st_mode));
  remover.Report();
  // The version's manifest goes with it.
  if (!err) {
    // With a trailing slash the suffix would name a file inside the folder, not the one beside it.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    (void)unlink((folder + kManifestSuffix).c_str());
  }
  return err;
}

}  // namespace qs::layout
