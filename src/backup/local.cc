#include "backup/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "backup/manifest.h"
#include "common/files.h"
#include "common/thread_annotations.h"

namespace qs::backup {
namespace {

// Size of the buffer directory entries are read into.
constexpr size_t kDentsBufSize = 64u << 10;
// Below this depth a folder keeps its descriptor while its sub-folders are
// walked (fast openat/fstatat); deeper folders are reopened by path, so a
// very deep tree never runs out of descriptors.
constexpr int kMaxHeldDepth = 48;
// Folders with at least this many entries to examine share the work with
// helper threads.
constexpr size_t kParallelStatMin = 48;
// Buffer of one WriteFile copy.
constexpr size_t kCopyBufSize = 256u << 10;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The names of one folder, each followed by a NUL in buf.
struct DirNames {
  struct Name {
    uint32_t Off;
    uint32_t Len;
    unsigned char Type;  // d_type, DT_UNKNOWN when the file system does not tell
  };
  std::string Buf;
  std::vector<Name> Names;
  const char* CStr(const Name& n) const { return Buf.data() + n.Off; }
};

// Reads every name of an open folder except "." and "..".
bool ReadNames(int fd, char* dbuf, DirNames& out) {
  out.Buf.clear();
  out.Names.clear();
  while (true) {
    ssize_t n = getdents64(fd, dbuf, kDentsBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(dbuf + pos);
      pos += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      size_t len = std::strlen(nm);
      out.Names.push_back({static_cast<uint32_t>(out.Buf.size()), static_cast<uint32_t>(len), d->d_type});
      out.Buf.append(nm, len + 1);
    }
  }
}

// A few helper threads that share the system calls of large folders with
// the walking thread. Run is called by one thread at a time.
class StatPool {
 public:
  explicit StatPool(int helpers) {
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~StatPool() {
    {
      MutexLock lock(&mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    for (auto& t : threads_) t.join();
  }
  StatPool(const StatPool&) = delete;
  StatPool& operator=(const StatPool&) = delete;

  // Calls fn(i) for every i in [0, n) on this thread and the helpers;
  // returns when all calls are done.
  template <typename Fn>
  void Run(size_t n, Fn& fn) {
    Job job{[](void* f, size_t i) { (*static_cast<Fn*>(f))(i); }, &fn, n};
    {
      MutexLock lock(&mu_);
      job_ = &job;
      next_.store(0, std::memory_order_relaxed);
      ++gen_;
    }
    cv_.NotifyAll();
    Work(job);
    MutexLock lock(&mu_);
    while (active_ != 0) done_cv_.Wait();
    job_ = nullptr;
  }

 private:
  struct Job {
    void (*Call)(void*, size_t);
    void* Fn;
    size_t N;
  };
  static constexpr size_t kGrain = 8;

  void Work(const Job& job) {
    while (true) {
      size_t i = next_.fetch_add(kGrain, std::memory_order_relaxed);
      if (i >= job.N) return;
      size_t end = std::min(job.N, i + kGrain);
      for (; i < end; ++i) job.Call(job.Fn, i);
    }
  }

  void Loop() {
    uint64_t seen = 0;
    MutexLock lock(&mu_);
    while (true) {
      while (!stop_ && gen_ == seen) cv_.Wait();
      if (stop_) return;
      seen = gen_;
      if (job_ == nullptr) continue;  // woke after that job was finished
      const Job* job = job_;
      ++active_;
      mu_.Unlock();
      Work(*job);
      mu_.Lock();
      if (--active_ == 0) done_cv_.NotifyAll();
    }
  }

  Mutex mu_;
  CondVar cv_{&mu_}, done_cv_{&mu_};
  const Job* job_ GUARDED_BY(mu_) = nullptr;
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  int active_ GUARDED_BY(mu_) = 0;  // helpers inside Work
  bool stop_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

class Walker {
 public:
  Walker(const ContextPtr& ctx, const std::string& root, const filter::Matcher& filter, bool source, bool links,
         WalkVisitor& visitor)
      : ctx_(ctx),
        root_(root),
        filter_(filter),
        source_(source),
        links_(links || !source),
        visitor_(visitor),
        dbuf_(new char[kDentsBufSize]) {}

  Error Run() {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::Sys("open", root_, errno);
    auto names = std::make_unique<DirNames>();
    if (!ReadNames(fd, dbuf_.get(), *names)) {
      int e = errno;
      close(fd);
      return Error::Sys("readdirent", root_, e);
    }
    WalkDir(fd, *names, 0);
    return err_;
  }

 private:
  // One entry of the folder being walked (32 bytes: a folder of a million
  // files needs little beside its names).
  struct Child {
    uint32_t Name;   // index into the folder's names
    uint16_t Flags;  // kDir, kRecord, kEnter, kBaktmp, kOk, kUnreadable, kStrayTemp, kLink, kSpecial
    uint16_t Mode;   // permission bits
    uint32_t MtimeNsec;
    int64_t Size;  // with kUnreadable: the errno of reading the status
    int64_t MtimeSec;
  };
  static constexpr uint16_t kDir = 1, kRecord = 2, kEnter = 4, kBaktmp = 8, kOk = 16, kUnreadable = 32;
  // A destination's link named like a temporary file: a left-over of a write
  // that went through temporary names, or planted there. It is listed as a
  // file so that the plan removes it (removal never follows it).
  static constexpr uint16_t kStrayTemp = 64;
  // A symbolic link, listed as a link (its target is read when it is
  // visited).
  static constexpr uint16_t kLink = 128;
  // A source entry that cannot be kept: a pipe, socket or device (kSpecial),
  // or one named like a temporary file (kBaktmp without kOk); each is
  // reported as skipped.
  static constexpr uint16_t kSpecial = 256, kSkipTemp = 512;
  // What a sub-folder needs between its entry and its contents.
  struct OpenDir {
    int Fd = -1;
    std::unique_ptr<DirNames> Names;  // null when the folder could not be read
    bool Gone = false;                // it failed because the folder no longer exists
    std::string Why;                  // otherwise the error of opening or reading it
  };
  struct Item {
    uint32_t Child;
    bool Subtree;  // the folder's contents (key name + "/") rather than the entry itself
  };

  bool Done() {
    if (err_) return true;
    if (!ctx_) return false;
    if (Error e = ctx_->Err()) {
      err_ = e;
      return true;
    }
    return false;
  }

  // Opens a sub-folder (rel_ is its path) and reads its names; names stays
  // null when either fails (the folder then counts as unreadable). Deep
  // down the descriptor is not kept.
  OpenDir OpenChild(int parent_fd, const DirNames& names, uint32_t name, int depth) {
    OpenDir od;
    int fd = parent_fd >= 0
                 ? openat(parent_fd, names.CStr(names.Names[name]), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                 : open_(AbsPath());
    if (fd < 0) {
      od.Gone = errno == ENOENT;
      od.Why = Error::Sys("open", AbsPath(), errno).message();
      return od;
    }
    auto sub = std::make_unique<DirNames>();
    if (!ReadNames(fd, dbuf_.get(), *sub)) {
      od.Gone = errno == ENOENT;
      od.Why = Error::Sys("readdirent", AbsPath(), errno).message();
      close(fd);
      return od;
    }
    if (depth + 1 > kMaxHeldDepth) {
      close(fd);
      fd = -1;
    }
    od.Fd = fd;
    od.Names = std::move(sub);
    return od;
  }

  static int open_(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  std::string AbsPath() const { return root_ + "/" + rel_; }

  // Walks one folder whose names were read; rel_ is its relative path ("" for
  // the root). Takes ownership of fd.
  void WalkDir(int fd, const DirNames& names, int depth) {
    const size_t base = rel_.size();
    auto set_rel = [&](uint32_t name) {
      const DirNames::Name& n = names.Names[name];
      rel_.resize(base);
      if (base != 0) rel_ += '/';
      rel_.append(names.Buf, n.Off, n.Len);
    };

    // Pass 1, on this thread: the rules that need no system call.
    std::vector<Child> kids;
    kids.reserve(names.Names.size());
    for (uint32_t i = 0; i < names.Names.size(); ++i) {
      if (Done()) break;
      const DirNames::Name& n = names.Names[i];
      if (n.Type == DT_LNK && !links_) continue;
      set_rel(i);
      if (n.Type == DT_LNK && !source_) {
        if (filter_.empty() || !filter_.Match(rel_)) {
          kids.push_back(Child{i, EndsWith(rel_, kTempSuffix) ? kStrayTemp : uint16_t{0}, 0, 0, 0, 0});
        }
        continue;
      }
      bool baktmp = source_ && EndsWith(rel_, kTempSuffix);
      if (!filter_.empty() && filter_.Match(rel_)) continue;
      if (baktmp && (n.Type == DT_REG || n.Type == DT_LNK)) {
        kids.push_back(Child{i, kSkipTemp, 0, 0, 0, 0});
        continue;
      }
      kids.push_back(Child{i, baktmp ? kBaktmp : uint16_t{0}, 0, 0, 0, 0});
    }
    // Pass 2: the details of every candidate; large folders are shared
    // with the helper threads (each result keeps its place).
    auto stat_one = [&](size_t k) {
      Child& c = kids[k];
      if (c.Flags & kSkipTemp) return;
      struct stat st;
      if (fstatat(fd, names.CStr(names.Names[c.Name]), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Unknown, not gone: the caller must not treat what lies there as
        // deleted. A name removed since the folder was read is just gone.
        if (errno != ENOENT) {
          c.Flags |= kUnreadable;
          c.Size = errno;
        }
        return;
      }
      bool baktmp = (c.Flags & kBaktmp) != 0;
      if (S_ISDIR(st.st_mode)) {
        c.Flags |= kOk | kDir | kEnter | (baktmp ? 0 : kRecord);
      } else if (S_ISREG(st.st_mode) && !baktmp) {
        c.Flags |= kOk | kRecord;
        c.Size = st.st_size;
      } else if (S_ISLNK(st.st_mode) && (c.Flags & kStrayTemp) != 0) {
        c.Flags |= kOk | kRecord;
      } else if (S_ISLNK(st.st_mode) && links_) {
        c.Flags |= baktmp ? kSkipTemp : (kOk | kRecord | kLink);
        c.Size = st.st_size;
      } else if (source_ && (baktmp || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
                             S_ISBLK(st.st_mode))) {
        c.Flags |= baktmp && S_ISREG(st.st_mode) ? kSkipTemp : kSpecial;
        return;
      } else {
        return;  // links left out, and a destination's sockets, pipes, devices
      }
      c.MtimeSec = st.st_mtim.tv_sec;
      c.MtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
      c.Mode = static_cast<uint16_t>(st.st_mode & kModeMask);
    };
    if (!err_) {
      if (kids.size() >= kParallelStatMin) {
        Pool().Run(kids.size(), stat_one);
      } else {
        for (size_t k = 0; k < kids.size(); ++k) stat_one(k);
      }
    }
    if (!err_) {
      for (const Child& c : kids) {
        if (c.Flags & kUnreadable) {
          set_rel(c.Name);
          visitor_.Unreadable(rel_, Error::Sys("lstat", AbsPath(), static_cast<int>(c.Size)).message());
        } else if (c.Flags & (kSpecial | kSkipTemp)) {
          set_rel(c.Name);
          visitor_.Skipped(rel_, (c.Flags & kSpecial) ? kSkipSpecialFile : kSkipTempName);
        }
      }
    }
    kids.erase(std::remove_if(kids.begin(), kids.end(), [](const Child& c) { return !(c.Flags & kOk); }), kids.end());

    // Sub-folders listed but not yet walked, by child index (few at a time:
    // only names that extend each other, like "a" and "a.b", wait together).
    std::vector<std::pair<uint32_t, OpenDir>> pending;

    if (!err_) {
      // Order the entries and the sub-folders' contents so that the
      // relative paths come out in ascending byte order: a folder's
      // contents sort as its name followed by "/".
      std::vector<Item> items;
      items.reserve(kids.size() + 16);
      for (uint32_t k = 0; k < kids.size(); ++k) {
        if (kids[k].Flags & kRecord) items.push_back({k, false});
        if (kids[k].Flags & kEnter) items.push_back({k, true});
      }
      auto key = [&](const Item& it) {
        const DirNames::Name& n = names.Names[kids[it.Child].Name];
        return std::string_view(names.Buf.data() + n.Off, n.Len);
      };
      std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        std::string_view ka = key(a), kb = key(b);
        size_t m = std::min(ka.size(), kb.size());
        int c = std::memcmp(ka.data(), kb.data(), m);
        if (c != 0) return c < 0;
        if (ka.size() == kb.size()) return !a.Subtree && b.Subtree;
        // One name is a prefix of the other: compare the next character,
        // which is "/" for a folder's contents and "end" for an entry.
        if (ka.size() < kb.size()) {
          if (!a.Subtree) return true;
          return static_cast<unsigned char>('/') < static_cast<unsigned char>(kb[m]);
        }
        if (!b.Subtree) return false;
        return static_cast<unsigned char>(ka[m]) < static_cast<unsigned char>('/');
      });

      if (depth >= kMaxHeldDepth) {
        // Deep down: release this folder's descriptor; sub-folders are
        // opened by path.
        close(fd);
        fd = -1;
      }
      for (const Item& it : items) {
        if (Done()) break;
        const Child& c = kids[it.Child];
        set_rel(c.Name);
        Time mtime = Time::FromTimespec(c.MtimeSec, c.MtimeNsec);
        if (c.Flags & kLink) {
          // The target text as stored; a link changed into something else
          // since its status was read is left out like a vanished entry.
          std::string target(static_cast<size_t>(std::max<int64_t>(c.Size, 0)) + 1, '\0');
          for (;;) {
            ssize_t n = fd >= 0 ? readlinkat(fd, names.CStr(names.Names[c.Name]), target.data(), target.size())
                                : readlink(AbsPath().c_str(), target.data(), target.size());
            if (n < 0) {
              if (errno != ENOENT && errno != EINVAL) {
                visitor_.Unreadable(rel_, Error::Sys("readlink", AbsPath(), errno).message());
              }
              break;
            }
            if (static_cast<size_t>(n) < target.size()) {
              target.resize(static_cast<size_t>(n));
              visitor_.VisitLink(rel_, target, mtime);
              break;
            }
            target.resize(target.size() * 2);  // it grew since its status was read
          }
          continue;
        }
        if (!(c.Flags & kDir)) {
          visitor_.Visit(rel_, c.Size, mtime, false, c.Mode);
          continue;
        }
        if (!it.Subtree) {
          // A folder counts only when its contents can be read.
          OpenDir od = OpenChild(fd, names, c.Name, depth);
          bool readable = od.Names != nullptr;
          if (readable) visitor_.Visit(rel_, 0, mtime, true, c.Mode);
          pending.emplace_back(it.Child, std::move(od));
          continue;
        }
        OpenDir od;
        auto waiting = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == it.Child; });
        if (waiting != pending.end()) {
          od = std::move(waiting->second);
          pending.erase(waiting);
        } else {
          od = OpenChild(fd, names, c.Name, depth);  // a folder that is entered but not listed
        }
        if (!od.Names) {
          if (!od.Gone) visitor_.Unreadable(rel_, od.Why);
          continue;
        }
        if (od.Fd < 0) {
          od.Fd = open_(AbsPath());
          if (od.Fd < 0) {
            if (errno != ENOENT) visitor_.Unreadable(rel_, Error::Sys("open", AbsPath(), errno).message());
            continue;
          }
        }
        int child_fd = od.Fd;
        od.Fd = -1;
        WalkDir(child_fd, *od.Names, depth + 1);
      }
    }
    for (auto& p : pending) {
      if (p.second.Fd >= 0) close(p.second.Fd);
    }
    if (fd >= 0) close(fd);
    rel_.resize(base);
  }

  const ContextPtr& ctx_;
  const std::string& root_;
  const filter::Matcher& filter_;
  const bool source_;
  const bool links_;  // links are listed (always at a destination)
  WalkVisitor& visitor_;
  std::unique_ptr<char[]> dbuf_;
  std::string rel_;
  Error err_;
  std::unique_ptr<StatPool> pool_;

  StatPool& Pool() {
    if (!pool_) {
      unsigned hw = std::thread::hardware_concurrency();
      pool_ = std::make_unique<StatPool>(static_cast<int>(std::clamp(hw, 2u, 4u) - 1));
    }
    return *pool_;
  }
};

class ListingVisitor : public WalkVisitor {
 public:
  void Visit(std::string_view rel_path, int64_t size, const Time& mod_time, bool is_dir, uint32_t mode) override {
    Builder.Add(rel_path, size, mod_time, is_dir, mode);
  }
  void VisitLink(std::string_view rel_path, std::string_view target, const Time& mod_time) override {
    Builder.AddLink(rel_path, target, mod_time);
  }
  void Unreadable(std::string_view rel_path, const std::string& why) override { Builder.AddUnreadable(rel_path, why); }
  void Skipped(std::string_view rel_path, std::string_view reason) override { Builder.AddSkipped(rel_path, reason); }
  ListingBuilder Builder;
};

Result<Listing> ListTree(const ContextPtr& ctx, const std::string& root, const filter::Matcher& filter, bool source,
                         bool links) {
  ListingVisitor v;
  if (Error e = WalkTree(ctx, root, filter, source, v, links)) return e;
  return v.Builder.Build();
}

Error RemoveAllAt(int dirfd, const char* name, const std::string& path) {
  if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return Error();
  int unlink_err = errno;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : Error::Sys("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::Sys("unlinkat", path, unlink_err);
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : Error::Sys("openat", path, errno);
  std::unique_ptr<char[]> dbuf(new char[kDentsBufSize]);
  DirNames names;
  Error first;
  if (!ReadNames(fd, dbuf.get(), names)) first = Error::Sys("readdirent", path, errno);
  dbuf.reset();
  for (const auto& n : names.Names) {
    Error e = RemoveAllAt(fd, names.CStr(n), path + "/" + names.CStr(n));
    if (e && !first) first = e;
  }
  close(fd);
  if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return first;
  return first ? first : Error::Sys("unlinkat", path, errno);
}

}  // namespace

Error WalkTree(const ContextPtr& ctx, const std::string& root, const filter::Matcher& filter, bool source,
               WalkVisitor& visitor, bool links) {
  return Walker(ctx, root, filter, source, links, visitor).Run();
}

FileReadStream::~FileReadStream() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> FileReadStream::Read(char* buf, size_t n) {
  if (fd_ < 0) return Error::New("read " + path_ + ": file already closed");
  while (true) {
    ssize_t r = read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Error::Sys("read", path_, errno);
  }
}

Error FileReadStream::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) return Error::Sys("close", path_, errno);
  return Error();
}

Result<ReadStreamPtr> OpenFileForRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  return ReadStreamPtr(std::make_unique<FileReadStream>(fd, path));
}

Result<ReadStreamPtr> OpenRegularFileForRead(const std::string& path) {
  if (HasNul(path)) return Error::New(kNulPathError);
  // Non-blocking: opening a pipe put there since the listing would wait for
  // a writer for ever, past cancellation and shutdown.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Error::Sys("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return Error::Sys("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Error::New("open " + path + ": not a regular file");
  }
  // Regular files ignore the flag on most file systems, but not on every
  // one (some network and user-space ones): reads block as usual again.
  // (The status flags this call sets were none of them asked for but
  // O_NONBLOCK, so one call clears it without reading them first.)
  fcntl(fd, F_SETFL, 0);
  return ReadStreamPtr(std::make_unique<FileReadStream>(fd, path, st));
}

std::string JoinPath(const std::string& root, const std::string& rel_path) {
  std::string joined = root;
  if (!rel_path.empty()) {
    if (!joined.empty()) joined += '/';
    joined += rel_path;
  }
  return CleanPath(joined);
}

Result<uint64_t> FreeBytesAt(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return Error::Sys("statvfs", path, errno);
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// ---- LocalSource ----

Result<Listing> LocalSource::List(const ContextPtr& ctx) const {
  if (HasNul(Root)) return Error::New(kNulPathError);
  struct stat st;
  if (stat(Root.c_str(), &st) != 0) return Error::Sys("stat", Root, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("source is not a directory");
  return ListTree(ctx, Root, Filter, true, KeepLinks);
}

Error LocalSource::Walk(const ContextPtr& ctx, WalkVisitor& visitor) const {
  if (HasNul(Root)) return Error::New(kNulPathError);
  struct stat st;
  if (stat(Root.c_str(), &st) != 0) return Error::Sys("stat", Root, errno);
  if (!S_ISDIR(st.st_mode)) return Error::New("source is not a directory");
  return WalkTree(ctx, Root, Filter, true, visitor, KeepLinks);
}

Result<ReadStreamPtr> LocalSource::Open(const std::string& rel_path) const {
  if (HasNul(Root) || HasNul(rel_path)) return Error::New(kNulPathError);
  return OpenRegularFileForRead(JoinPath(Root, rel_path));
}

LocalSource NewLocalSource(std::string root, filter::Matcher filter) {
  return LocalSource{std::move(root), std::move(filter)};
}

// ---- LocalDest ----

namespace {

// The parent folder of a clean relative path ("" for a name at the root).
std::string ParentRel(const std::string& rel_path) {
  size_t slash = rel_path.rfind('/');
  return slash == std::string::npos ? std::string() : rel_path.substr(0, slash);
}

// A relative path as the destination's operations take it: no NUL, and
// cleaned (a caller's "a//b" or "a/./b" means "a/b"); "." for the root.
Result<std::string> CleanRel(const std::string& root, const std::string& rel_path) {
  if (HasNul(root) || HasNul(rel_path)) return Error::New(kNulPathError);
  std::string rel = CleanPath(rel_path);
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  if (rel.empty()) rel = ".";
  if (rel == ".." || rel.rfind("../", 0) == 0) return Error::New("path leaves the destination: " + rel_path);
  return rel;
}

}  // namespace

LocalDest::~LocalDest() {
  int fd = root_fd_.load();
  if (fd >= 0) close(fd);
}

void LocalDest::FolderReplaced() {
  int fd = root_fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) close(fd);
}

std::string LocalDest::abs(const std::string& rel_path) const { return JoinPath(Root, rel_path); }

int LocalDest::RootFd(Error* err) {
  int fd = root_fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  if (HasNul(Root)) {
    *err = Error::New(kNulPathError);
    return -1;
  }
  if (Error e = MkdirAll(Root)) {
    *err = e;
    return -1;
  }
  fd = open(Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = Error::Sys("open", Root, errno);
    return -1;
  }
  int expected = -1;
  if (!root_fd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    close(fd);  // another thread was first
    return expected;
  }
  return fd;
}

Error LocalDest::Close() { return Error(); }

Error LocalDest::EnsureDir(const ContextPtr&, const std::string& rel_dir) {
  Result<std::string> rel = CleanRel(Root, rel_dir);
  if (!rel.ok()) return rel.error();
  Error err;
  int root = RootFd(&err);
  if (root < 0) return err;
  return MkdirAllBeneath(root, *rel, 0755, CleanPath(Root));
}

Result<uint64_t> LocalDest::FreeBytes() {
  if (HasNul(Root)) return Error::New(kNulPathError);
  return FreeBytesAt(Root);
}

Result<Listing> LocalDest::List(const ContextPtr& ctx) {
  if (HasNul(Root)) return Error::New(kNulPathError);
  if (Error e = MkdirAll(Root)) return e;
  return ListTree(ctx, Root, Filter, false, true);
}

Error LocalDest::Walk(const ContextPtr& ctx, WalkVisitor& visitor) {
  if (HasNul(Root)) return Error::New(kNulPathError);
  if (Error e = MkdirAll(Root)) return e;
  return WalkTree(ctx, Root, Filter, false, visitor, true);
}

int LocalDest::OpenBelowRoot(const std::string& rel_path) {
  Error err;
  int root = RootFd(&err);
  if (root < 0) {
    errno = EBADF;
    return -1;
  }
  return OpenBeneath(root, rel_path, O_RDONLY);
}

Result<ReadStreamPtr> LocalDest::OpenRead(const ContextPtr&, const std::string& rel_path) {
  Result<std::string> rel = CleanRel(Root, rel_path);
  if (!rel.ok()) return rel.error();
  Error err;
  int root = RootFd(&err);
  if (root < 0) return err;
  int fd = OpenBeneath(root, *rel, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Error::Sys("open", abs(*rel), errno);
  return ReadStreamPtr(std::make_unique<FileReadStream>(fd, abs(*rel)));
}

Error LocalDest::Remove(const ContextPtr&, const std::string& rel_path) {
  Result<std::string> rel = CleanRel(Root, rel_path);
  if (!rel.ok()) return rel.error();
  if (*rel == ".") return RemoveAllAt(AT_FDCWD, Root.c_str(), Root);
  Error err;
  int root = RootFd(&err);
  if (root < 0) return err;
  // The parent is reached through no link: a path that passes a link is not
  // in the tree (the listing never enters links), so nothing is removed.
  const std::string parent = ParentRel(*rel);
  int dir_fd = root;
  if (!parent.empty()) {
    dir_fd = OpenBeneath(root, parent, O_PATH | O_DIRECTORY);
    if (dir_fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Error();
      return Error::Sys("open", abs(parent), errno);
    }
  }
  const std::string name = parent.empty() ? *rel : rel->substr(parent.size() + 1);
  Error out = RemoveAllAt(dir_fd, name.c_str(), abs(*rel));
  if (dir_fd != root) close(dir_fd);
  return out;
}

Error LocalDest::SetMode(const ContextPtr&, const std::string& rel_path, uint32_t mode) {
  Result<std::string> rel = CleanRel(Root, rel_path);
  if (!rel.ok()) return rel.error();
  if (mode == kNoMode) return Error();
  Error err;
  int root = RootFd(&err);
  if (root < 0) return err;
  const std::string path = abs(*rel);
  int fd = *rel == "." ? dup(root) : OpenBeneath(root, *rel, O_PATH);
  if (fd < 0) return Error::Sys("chmod", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    close(fd);
    return Error::Sys("chmod", path, ELOOP);
  }
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    close(fd);
    if ((st.st_mode & kModeMask) == (mode & kModeMask)) return Error();
    return ReplaceWithMode(*rel, mode & kModeMask);
  }
  // chmod through the /proc name of a path descriptor: the descriptor is
  // the entry itself, never a link's target (OpenBeneath refused links).
  int rc = chmod(SelfFdPath(fd).c_str(), mode & kModeMask);
  int e = errno;
  close(fd);
  return rc == 0 ? Error() : Error::Sys("chmod", path, e);
}

Error LocalDest::ReplaceWithMode(const std::string& rel, uint32_t mode) {
  Error err;
  int root = RootFd(&err);
  if (root < 0) return err;
  const std::string path = abs(rel);
  int in = OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK);
  if (in < 0) return Error::Sys("open", path, errno);
  struct stat st;
  if (fstat(in, &st) != 0) {
    int e = errno;
    close(in);
    return Error::Sys("stat", path, e);
  }
  Result<TempFile> created = CreateTemp(rel, mode);
  if (!created.ok()) {
    close(in);
    return created.error();
  }
  const int out = created->Fd;
  const std::string tmp = abs(TempPathFor(rel));
  // A clone shares the bytes without copying them; elsewhere they are copied.
  if (ioctl(out, FICLONE, in) != 0) {
    std::unique_ptr<char[]> buf(new char[kCopyBufSize]);
    for (;;) {
      ssize_t n = read(in, buf.get(), kCopyBufSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error::Sys("read", path, errno);
        break;
      }
      if (n == 0) break;
      if ((err = WriteAll(out, buf.get(), static_cast<size_t>(n), tmp))) break;
    }
  }
  close(in);
  return FinishTemp(*created, rel, Time::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), err);
}

namespace {

// Whether an unnamed file's refusal means the file system (or kernel) has
// no unnamed files, rather than a fault of this path.
bool NoUnnamedFiles(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS; }

}  // namespace

Result<LocalDest::TempFile> LocalDest::CreateTemp(const std::string& rel_path, uint32_t mode) {
  Result<std::string> rel = CleanRel(Root, rel_path);
  if (!rel.ok()) return rel.error();
  Error err;
  int root = RootFd(&err);
  if (root < 0) return err;
  const std::string tmp_rel = TempPathFor(*rel);
  const mode_t bits = mode == kNoMode ? 0644 : static_cast<mode_t>(mode & kModeMask);
  const std::string parent = ParentRel(*rel);
  TempFile file;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (unnamed_ok_.load(std::memory_order_relaxed)) {
      // One inode and no folder entry: the folder is changed once, when the
      // finished file gets its name.
      file.Fd = OpenBeneath(root, parent.empty() ? "." : parent, O_WRONLY | O_TMPFILE, bits);
      file.Unnamed = file.Fd >= 0;
      if (file.Fd < 0 && NoUnnamedFiles(errno)) {
        unnamed_ok_.store(false, std::memory_order_relaxed);
        continue;
      }
    } else {
      file.Fd = OpenBeneath(root, tmp_rel, O_WRONLY | O_CREAT | O_EXCL, bits);
    }
    if (file.Fd >= 0) break;
    const int e = errno;
    if (e == EEXIST) {
      // A left-over of an interrupted write, or a link of that name: it is
      // removed (a link itself, never its target) and the file made anew.
      const std::string tmp_parent = ParentRel(tmp_rel);
      int dir_fd = tmp_parent.empty() ? root : OpenBeneath(root, tmp_parent, O_PATH | O_DIRECTORY);
      if (dir_fd >= 0) {
        const std::string name = tmp_parent.empty() ? tmp_rel : tmp_rel.substr(tmp_parent.size() + 1);
        if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno == EISDIR) {
          // What cannot be removed makes the exclusive open below fail.
          (void)RemoveAllAt(dir_fd, name.c_str(), abs(tmp_rel));
        }
        if (dir_fd != root) close(dir_fd);
      }
      continue;
    }
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) {
      // Missing parents (created only now: saves a look-up per file in
      // folders that exist), or a link on the way (replaced by a folder).
      if (Error mk = MkdirAllBeneath(root, parent, 0755, CleanPath(Root))) return mk;
      continue;
    }
    errno = e;
    break;
  }
  if (file.Fd < 0) return Error::Sys("open", abs(tmp_rel), errno);
  // The file-creation mask may have narrowed the bits: set them exactly.
  if ((bits & CreationMask()) != 0 && fchmod(file.Fd, bits) != 0) {
    int e = errno;
    close(file.Fd);
    if (!file.Unnamed) unlinkat(root, tmp_rel.c_str(), 0);
    return Error::Sys("chmod", abs(tmp_rel), e);
  }
  return file;
}

Error LocalDest::LinkAsTemp(int root, const TempFile& file, const std::string& rel) {
  const std::string tmp_rel = TempPathFor(rel);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int e = LinkUnnamed(file.Fd, root, tmp_rel.c_str());
    if (e == 0) return Error();
    errno = e;
    if (e != EEXIST) break;
    unlinkat(root, tmp_rel.c_str(), 0);  // a left-over of an interrupted write
  }
  return Error::Sys("link", abs(tmp_rel), errno);
}

Error LocalDest::FinishTemp(const TempFile& file, const std::string& rel_path, const Time& mod_time, Error err) {
  Result<std::string> cleaned = CleanRel(Root, rel_path);
  const std::string rel = cleaned.ok() ? *cleaned : rel_path;  // CreateTemp accepted it
  const std::string tmp_rel = TempPathFor(rel);
  const std::string tmp = abs(tmp_rel);
  const int fd = file.Fd;
  if (!err && !mod_time.IsZero()) {
    // The times are set through the open descriptor, before the file gets
    // its name: nothing writes to it afterwards, so the named file carries
    // them, and a path look-up is saved. A failure is ignored.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mod_time.Unix());
    times[0].tv_nsec = times[1].tv_nsec = mod_time.Nanos();
    futimens(fd, times);
  }
  Error root_err;
  int root = RootFd(&root_err);  // opened by CreateTemp
  if (file.Unnamed) {
    // An unnamed file is named while it is still open (closing it would
    // free it): in one step where relPath is free, else through its
    // temporary name and a rename that replaces what is there.
    bool named = false;  // at relPath itself
    bool as_temp = false;
    if (!err) {
      const int e = LinkUnnamed(fd, root, rel.c_str());
      if (e == 0) {
        named = true;
      } else if (e == EEXIST) {
        err = LinkAsTemp(root, file, rel);
        as_temp = !err;
      } else {
        // Unnamed files that cannot be named here (no /proc, say): the
        // temporary names are used from now on, and the caller's next
        // attempt goes that way.
        err = Error::Sys("link", abs(rel), e);
        unnamed_ok_.store(false, std::memory_order_relaxed);
      }
    }
    if (close(fd) != 0 && !err && errno != EINTR) err = Error::Sys("close", abs(rel), errno);
    if (!err && as_temp && renameat(root, tmp_rel.c_str(), root, rel.c_str()) != 0) {
      err = Error::Sys("rename", tmp + " " + abs(rel), errno);
    }
    if (err && named) unlinkat(root, rel.c_str(), 0);  // it was not there before
    if (err && as_temp) unlinkat(root, tmp_rel.c_str(), 0);
    return err;
  }
  if (close(fd) != 0 && !err && errno != EINTR) err = Error::Sys("close", tmp, errno);
  if (!err && renameat(root, tmp_rel.c_str(), root, rel.c_str()) != 0) {
    err = Error::Sys("rename", tmp + " " + abs(rel), errno);
  }
  if (err) unlinkat(root, tmp_rel.c_str(), 0);
  return err;
}

Error LocalDest::WriteFile(const ContextPtr& ctx, const std::string& rel_path, ReadStream& src, int64_t size,
                           const Time& mod_time) {
  return WriteFileWithMode(ctx, rel_path, src, size, mod_time, kNoMode);
}

Error LocalDest::WriteFileWithMode(const ContextPtr& ctx, const std::string& rel_path, ReadStream& src, int64_t,
                                   const Time& mod_time, uint32_t mode) {
  Result<TempFile> created = CreateTemp(rel_path, mode);
  if (!created.ok()) return created.error();
  const int fd = created->Fd;
  const std::string tmp = abs(TempPathFor(rel_path));
  Error err;
  std::unique_ptr<char[]> buf(new char[kCopyBufSize]);
  while (!err) {
    if (ctx) {
      if (Error e = ctx->Err()) {
        err = e;
        break;
      }
    }
    Result<size_t> n = src.Read(buf.get(), kCopyBufSize);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    err = WriteAll(fd, buf.get(), *n, tmp);
  }
  return FinishTemp(*created, rel_path, mod_time, err);
}

Error LocalDest::WriteLink(const ContextPtr&, const std::string& rel_path, const std::string& target,
                           const Time& mod_time) {
  Result<std::string> rel = CleanRel(Root, rel_path);
  if (!rel.ok()) return rel.error();
  if (*rel == ".") return Error::New("symlink " + Root + ": is the destination's root");
  if (HasNul(target)) return Error::New(kNulPathError);
  Error err;
  int root = RootFd(&err);
  if (root < 0) return err;
  const std::string parent = ParentRel(*rel);
  const std::string name = parent.empty() ? *rel : rel->substr(parent.size() + 1);
  const std::string tmp_rel = TempPathFor(*rel);
  const std::string tmp_name = parent.empty() ? tmp_rel : tmp_rel.substr(parent.size() + 1);
  // The parent is reached through no link (a link on the way is replaced
  // by a folder), so the link is made in the tree and nowhere else.
  int dir_fd = root;
  if (!parent.empty()) {
    dir_fd = OpenBeneath(root, parent, O_PATH | O_DIRECTORY);
    if (dir_fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) {
      if (Error mk = MkdirAllBeneath(root, parent, 0755, CleanPath(Root))) return mk;
      dir_fd = OpenBeneath(root, parent, O_PATH | O_DIRECTORY);
    }
    if (dir_fd < 0) return Error::Sys("open", abs(parent), errno);
  }
  Error out;
  for (int attempt = 0;; ++attempt) {
    if (symlinkat(target.c_str(), dir_fd, tmp_name.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 1) {
      out = Error::Sys("symlink", abs(tmp_rel), errno);
      break;
    }
    // A left-over of an interrupted write (a file, a link, a folder).
    if (unlinkat(dir_fd, tmp_name.c_str(), 0) != 0 && errno == EISDIR) {
      (void)RemoveAllAt(dir_fd, tmp_name.c_str(), abs(tmp_rel));  // the next attempt says
    }
  }
  if (!out) {
    if (!mod_time.IsZero()) {
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mod_time.Unix());
      times[0].tv_nsec = times[1].tv_nsec = mod_time.Nanos();
      utimensat(dir_fd, tmp_name.c_str(), times, AT_SYMLINK_NOFOLLOW);  // a failure is ignored
    }
    if (renameat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str()) != 0) {
      out = Error::Sys("rename", abs(tmp_rel) + " " + abs(*rel), errno);
      unlinkat(dir_fd, tmp_name.c_str(), 0);
    }
  }
  if (dir_fd != root) close(dir_fd);
  return out;
}

Error LocalDest::SetFolderTime(const ContextPtr&, const std::string& rel_dir, const Time& mod_time) {
  Result<std::string> rel = CleanRel(Root, rel_dir);
  if (!rel.ok()) return rel.error();
  Error err;
  int root = RootFd(&err);
  if (root < 0) return err;
  const std::string path = abs(*rel);
  int fd = *rel == "." ? dup(root) : OpenBeneath(root, *rel, O_PATH | O_DIRECTORY);
  if (fd < 0) return Error::Sys("utimensat", path, errno);
  // Through the /proc name of the path descriptor: the folder itself.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mod_time.Unix());
  times[0].tv_nsec = times[1].tv_nsec = mod_time.Nanos();
  int rc = utimensat(AT_FDCWD, SelfFdPath(fd).c_str(), times, 0);
  int e = errno;
  close(fd);
  return rc == 0 ? Error() : Error::Sys("utimensat", path, e);
}

namespace {

// The manifest's path of a local version folder; "" for the top folder.
std::string LocalManifestPath(const std::string& root) {
  std::string clean = JoinPath(root, "");
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty() || clean == "/" || clean == ".") return "";
  return ManifestPathFor(clean);
}

}  // namespace

bool LocalDest::KeepsManifest() const { return !LocalManifestPath(Root).empty(); }

Result<bool> LocalDest::HasManifest(const ContextPtr&) {
  const std::string path = LocalManifestPath(Root);
  if (path.empty()) return false;
  RemoveManifestFileTemp(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int e = errno;
  if (e == ENOENT) return false;
  return Error::Sys("lstat", path, e);
}

Result<std::string> LocalDest::ReadManifest(const ContextPtr&) {
  const std::string path = LocalManifestPath(Root);
  if (path.empty()) return Error::New("a destination at the top folder keeps no manifest");
  RemoveManifestFileTemp(path);
  return ReadManifestFile(path);
}

Error LocalDest::WriteManifest(const ContextPtr&, const std::string& text) {
  const std::string path = LocalManifestPath(Root);
  if (path.empty()) return Error::New("a destination at the top folder keeps no manifest");
  return WriteManifestFile(path, text);
}

std::unique_ptr<LocalDest> NewLocalDest(std::string root, filter::Matcher filter) {
  return std::make_unique<LocalDest>(std::move(root), std::move(filter));
}

Result<DestinationPtr> OpenLocalDestination(const store::Branch& branch) {
  filter::Matcher m = filter::New(branch.ExcludePatterns);
  if (branch.DestPath.empty()) return Error::New("destination path is required");
  if (HasNul(branch.DestPath)) return Error::New(kNulPathError);
  if (Error e = MkdirAll(branch.DestPath)) return e;
  return DestinationPtr(NewLocalDest(branch.DestPath, std::move(m)));
}

}  // namespace qs::backup
