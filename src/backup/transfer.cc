#include "backup/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "backup/mapped_read.h"
#include "common/files.h"
#include "common/thread_annotations.h"

namespace qs::backup {

// ---------------------------------------------------------------- SHA-256

Sha256Hasher::Sha256Hasher() : md_(EVP_MD_CTX_new()) {
  if (md_ == nullptr || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(md_); }

void Sha256Hasher::update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(md_, data, n);
}

Digest Sha256Hasher::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md_, d.data(), &len);
  return d;
}

// ---------------------------------------------------------------- stages

Result<size_t> CtxReader::Read(char* buf, size_t n) {
  if (Error err = ctx_->Err()) return err;
  return r_.Read(buf, n);
}

Result<size_t> SharedThrottledReader::Read(char* buf, size_t n) {
  if (Error err = t_.ctx()->Err()) return err;
  Result<size_t> got = r_.Read(buf, n);
  if (!got.ok()) return got;
  if (*got > 0 && t_.rate() > 0) {
    // Bytes read before a cancelled wait are dropped with the error: the
    // copy fails either way and its temporary file is removed.
    if (Error err = t_.account(static_cast<int64_t>(*got))) return err;
  }
  return got;
}

Result<size_t> HashingReader::Read(char* buf, size_t n) {
  Result<size_t> got = r_.Read(buf, n);
  if (got.ok()) h_.update(buf, *got);
  return got;
}

Result<size_t> ProgressReader::Read(char* buf, size_t n) {
  Result<size_t> got = r_.Read(buf, n);
  if (got.ok() && *got > 0) {
    n_ += static_cast<int64_t>(*got);
    if (on_read_) on_read_(n_);
  }
  return got;
}

void ProgressGate::OnRead(int64_t n) {
  const SteadyTime now = clock_ ? clock_() : std::chrono::steady_clock::now();
  if (n < size_ && last_ && now - *last_ < kInterval) return;
  last_ = now;
  if (report_) report_(n);
}

// ---------------------------------------------------------------- local road

namespace {

// Chunk sizes: the kernel copies in large steps; buffered copies that hash
// use 1 MiB; a throttled copy reads 64 KiB at a time so the limit stays
// smooth.
constexpr size_t kKernelChunk = 8u << 20;
constexpr size_t kBufferChunk = 1u << 20;
constexpr size_t kThrottledChunk = 64u << 10;

// A copy buffer per thread: copy workers live for a whole copy phase, so
// one allocation serves all their files.
char* ThreadBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kBufferChunk]);
  return buf.get();
}

// Hashes a file on a thread of its own while the copy writes it, reading
// back only what the writer reports written, so that verifying a large
// copy costs little more than the copy. The reads go through a descriptor
// of their own; the digest is of the bytes stored, as a read of the
// finished file would give them.
class FollowingHasher {
 public:
  FollowingHasher(int fd, std::string path) : fd_(fd), path_(std::move(path)), thread_([this] { run(); }) {}
  ~FollowingHasher() {
    stop(false);
    ::close(fd_);
  }
  FollowingHasher(const FollowingHasher&) = delete;
  FollowingHasher& operator=(const FollowingHasher&) = delete;

  // The first n bytes may be read (the writer has stored them, or the file
  // already holds them). Never moves back.
  void advance(int64_t n) {
    {
      MutexLock lock(&mu_);
      written_ = std::max(written_, n);
    }
    cv_.NotifyOne();
  }
  // Waits for the hash of all that was written; a read error of the file
  // is returned as hashing the stored file would return it.
  qs::Result<Digest> finish() {
    stop(true);
    if (err_) return err_;
    return digest_;
  }

 private:
  void stop(bool complete) {
    {
      MutexLock lock(&mu_);
      if (stopped_) return;
      stopped_ = true;
      complete_ = complete;
    }
    cv_.NotifyOne();
    thread_.join();
  }
  void run() {
    std::unique_ptr<char[]> buf(new char[kBufferChunk]);
    Sha256Hasher h;
    int64_t pos = 0;
    for (;;) {
      int64_t upto;
      {
        MutexLock lock(&mu_);
        while (written_ <= pos && !stopped_) cv_.Wait();
        if (stopped_ && (!complete_ || written_ <= pos)) break;
        upto = written_;
      }
      while (pos < upto) {
        size_t want = static_cast<size_t>(std::min<int64_t>(upto - pos, kBufferChunk));
        // Mapped while the range lies within the file: the pages are hashed
        // where the page cache holds them, without a copy into a buffer.
        if (pos % kMapAlign == 0 && pos + static_cast<int64_t>(want) <= FileSize()) {
          MappedRead read = ReadMapped(
              fd_, pos, want,
              [](void* hasher, const char* data, size_t n) { static_cast<Sha256Hasher*>(hasher)->update(data, n); },
              &h);
          if (read == MappedRead::kRead) {
            pos += static_cast<int64_t>(want);
            continue;
          }
          if (read == MappedRead::kShortened) {
            err_ = Error::New("read " + path_ + ": the file was shortened while it was read");
            return;
          }
        }
        // A read goes through a buffer small enough to stay in the core's
        // cache between the copy into it and the hash of it.
        ssize_t r = ::pread(fd_, buf.get(), std::min(want, kReadChunk), pos);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          err_ = Error::Sys("read", path_, errno);
          return;
        }
        // Shorter than written: the digest of what is there, which then
        // does not match.
        if (r == 0) {
          digest_ = h.finish();
          return;
        }
        h.update(buf.get(), static_cast<size_t>(r));
        pos += r;
      }
    }
    digest_ = h.finish();
  }

  // The file's size now; 0 when it cannot be read (the reads then take
  // the buffered way).
  int64_t FileSize() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }

  static constexpr size_t kBufferChunk = 1u << 20;
  static constexpr size_t kReadChunk = 256u << 10;
  static constexpr int64_t kMapAlign = 1 << 16;  // a multiple of every page size Linux uses
  const int fd_;
  const std::string path_;
  Mutex mu_;
  CondVar cv_{&mu_};
  int64_t written_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool complete_ GUARDED_BY(mu_) = false;
  Error err_;  // the thread's own until it is joined
  Digest digest_{};
  std::thread thread_;
};

// Files from this size on are hashed back while they are written.
constexpr int64_t kFollowFrom = 8 << 20;

// What one local copy does to the bytes on their way.
struct ChainSpec {
  const ContextPtr* Ctx;
  SharedThrottle* Throttle;  // null or rate above 0
  Sha256Hasher* Hasher;      // null without verification
  ProgressGate* Gate;        // null without progress
  const std::string* SrcPath;
  FollowingHasher* Follower = nullptr;     // hashes the copy back as it grows
  FollowingHasher* SrcFollower = nullptr;  // hashes the source as far as it was copied; Hasher is then unused
  bool ReadBack = false;                   // the copy is verified: a follower hashes it back too
};

// Copies the source descriptor into the open temporary file, chunk by
// chunk, with the stages' checks in their order: cancellation, limit,
// digest, byte count. The kernel copies when nothing needs the bytes in
// this thread: no limit, and the digest (if any) taken by followers on
// threads of their own.
Error CopyChunks(int in, int out, const std::string& tmp_path, const ChainSpec& c) {
  int64_t total = 0;
  bool kernel = c.Throttle == nullptr && (c.Hasher == nullptr || c.SrcFollower != nullptr);
  char* buf = nullptr;
  const size_t chunk = c.Throttle ? kThrottledChunk : kBufferChunk;
  // With followers, the kernel's steps are kept short so that the hashing
  // threads start early and finish soon after the last byte is written.
  const size_t kernel_chunk = c.SrcFollower != nullptr ? kBufferChunk * 4 : kKernelChunk;
  for (;;) {
    if (Error err = (*c.Ctx)->Err()) return err;
    size_t got = 0;
    if (kernel) {
      ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, kernel_chunk, 0);
      if (r < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (total == 0 && (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM)) {
          kernel = false;  // this pair of file systems cannot: copy through a buffer
          continue;
        }
        // The kernel does not say which side failed; ask the source alone.
        if (e == EIO || e == EISDIR || e == EBADF) return Error::Sys("read", *c.SrcPath, e);
        return Error::Sys("write", tmp_path, e);
      }
      got = static_cast<size_t>(r);
    } else {
      if (buf == nullptr) buf = ThreadBuffer();
      ssize_t r = ::read(in, buf, chunk);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("read", *c.SrcPath, errno);
      }
      got = static_cast<size_t>(r);
      if (got > 0) {
        if (c.Throttle) {
          if (Error err = c.Throttle->account(static_cast<int64_t>(got))) return err;
        }
        if (c.Hasher && c.SrcFollower == nullptr) c.Hasher->update(buf, got);
        if (Error err = WriteAll(out, buf, got, tmp_path)) return err;
      }
    }
    if (got == 0) return Error();
    total += static_cast<int64_t>(got);
    if (c.SrcFollower) c.SrcFollower->advance(total);
    if (c.Follower) c.Follower->advance(total);
    if (c.Gate) c.Gate->OnRead(total);
  }
}

// A second descriptor of the same open file for reading, with a file
// description of its own so that its reads keep their own read-ahead
// state; the path is not looked up again. With may_dup (fd is readable),
// a duplicate when the /proc name cannot be opened. -1 when neither works.
int ReopenForReading(int fd, bool may_dup) {
  int again = ::open(SelfFdPath(fd).c_str(), O_RDONLY | O_CLOEXEC);
  if (again >= 0 || !may_dup) return again;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The digests a verified local copy took on the way, when it took them on
// threads of its own: of the source as far as it was copied, and of the
// stored copy.
struct FollowedDigests {
  std::optional<qs::Result<Digest>> Source;
  std::optional<qs::Result<Digest>> Stored;
};

// WriteFile of a LocalDest, fed straight from the source descriptor. With
// followed set, a copy of expect_size bytes or more that is verified (and
// not throttled) is made by the kernel while two threads hash the source
// and the copy as they grow, so that the two digests cost about the time of
// one on a machine with cores to spare; *followed then receives both
// (or the errors of reading them). Otherwise *followed stays empty and the
// source's digest is in c.Hasher.
Error WriteLocal(LocalDest& dst, const std::string& rel_path, int in, const Time& mod_time, uint32_t mode, ChainSpec c,
                 int64_t expect_size, FollowedDigests* followed) {
  qs::Result<LocalDest::TempFile> created = dst.CreateTemp(rel_path, mode);
  if (!created.ok()) return created.error();
  const int out = created->Fd;
  const std::string tmp = dst.abs(TempPathFor(rel_path));
  std::optional<FollowingHasher> follower;
  std::optional<FollowingHasher> src_follower;
  if (followed != nullptr && c.Hasher != nullptr && c.Throttle == nullptr && expect_size >= kFollowFrom &&
      !c.ReadBack) {
    // Only the source's digest is wanted (to be recorded): it is taken on a
    // thread of its own while the kernel copies.
    if (int src_back = ReopenForReading(in, true); src_back >= 0) {
      src_follower.emplace(src_back, *c.SrcPath);
      c.SrcFollower = &*src_follower;
      src_follower->advance(expect_size);
    }
  } else if (followed != nullptr && c.Hasher != nullptr && c.Throttle == nullptr && expect_size >= kFollowFrom) {
    // The copy is read back through a descriptor of its own: by its /proc
    // name while it has no name of its own yet.
    int back = created->Unnamed ? ReopenForReading(out, false) : dst.OpenBelowRoot(TempPathFor(rel_path));
    // The source is read again through a descriptor of its own (positioned
    // reads: the copy's offset is not moved).
    int src_back = back >= 0 ? ReopenForReading(in, true) : -1;
    if (src_back >= 0) {
      follower.emplace(back, dst.abs(rel_path));
      src_follower.emplace(src_back, *c.SrcPath);
      c.Follower = &*follower;
      c.SrcFollower = &*src_follower;
      // The source is already there to be read: its hash need not wait for
      // the copy (a file that grows is hashed as far as it is copied).
      src_follower->advance(expect_size);
    } else if (back >= 0) {
      ::close(back);
    }
  }
  Error err = CopyChunks(in, out, tmp, c);
  if (src_follower && !err) {
    followed->Source.emplace(src_follower->finish());
    if (follower) followed->Stored.emplace(follower->finish());
  }
  return dst.FinishTemp(*created, rel_path, mod_time, err);
}

}  // namespace

// ---------------------------------------------------------------- copy

namespace {

// The source's modification time, from the open file; the current time
// when it cannot be read (the next plan then copies the file again).
Time OpenedModTime(const FileReadStream* file) {
  if (file != nullptr && file->OpenedStat() != nullptr) {
    const struct stat& st = *file->OpenedStat();
    return Time::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  struct stat st;
  if (file != nullptr && ::fstat(file->fd(), &st) == 0)
    return Time::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return Time::Now();
}

// The source's permission bits, as the file was opened; kNoMode when
// unknown.
uint32_t OpenedMode(const FileReadStream* file) {
  if (file == nullptr || file->OpenedStat() == nullptr) return kNoMode;
  return static_cast<uint32_t>(file->OpenedStat()->st_mode) & kModeMask;
}

}  // namespace

std::optional<WholeFile> ReadWholeFile(const LocalSource& src, const PlanItem& item, int64_t limit) {
  Result<ReadStreamPtr> opened = src.Open(item.RelPath);
  if (!opened.ok()) return std::nullopt;
  ReadStreamPtr file = std::move(opened).value();
  WholeFile whole;
  whole.ModTime = OpenedModTime(dynamic_cast<FileReadStream*>(file.get()));
  whole.Mode = OpenedMode(dynamic_cast<FileReadStream*>(file.get()));
  // One byte past the limit tells a file that has grown since the plan.
  const size_t cap = static_cast<size_t>(limit) + 1;
  whole.Data.resize(std::min(cap, static_cast<size_t>(std::max<int64_t>(item.Size, 0)) + 1));
  size_t got = 0;
  for (;;) {
    if (got == whole.Data.size()) {
      if (got >= cap) break;
      whole.Data.resize(std::min(cap, got * 2 + 4096));
    }
    Result<size_t> n = file->Read(whole.Data.data() + got, whole.Data.size() - got);
    if (!n.ok()) break;
    if (*n == 0) {
      (void)file->Close();  // a source read to its end
      whole.Data.resize(got);
      return whole;
    }
    got += *n;
  }
  (void)file->Close();
  return std::nullopt;
}

namespace {

// The error of a copy that could not be confirmed, after removing it. A copy
// that stays is named in the error: the next run would take it for a good one.
Error DropUnconfirmed(Destination& dst, const std::string& rel_path, const Error& why) {
  Error removed = dst.Remove(Context::Background(), rel_path);
  if (!removed || IsNotExist(removed)) return why;
  return Error::Wrap("the unconfirmed copy could not be removed (" + removed.message() + ")", why);
}

}  // namespace

Error CopyOneFile(const ContextPtr& ctx, const LocalSource& src, Destination& dst, SharedThrottle* throttle,
                  bool verify, const CopyProgress& progress, const PlanItem& item, std::optional<Digest>* digest) {
  if (digest != nullptr) digest->reset();
  Result<ReadStreamPtr> opened = src.Open(item.RelPath);
  if (!opened.ok()) return opened.error();
  ReadStreamPtr file = std::move(opened).value();
  auto* local_file = dynamic_cast<FileReadStream*>(file.get());

  const Time mod_time = OpenedModTime(local_file);
  const uint32_t mode = OpenedMode(local_file);

  SharedThrottle* limit = (throttle != nullptr && throttle->rate() > 0) ? throttle : nullptr;
  std::optional<Sha256Hasher> hasher;
  if (verify || digest != nullptr) hasher.emplace();
  std::optional<ProgressGate> gate;
  if (progress) gate.emplace(item.Size, progress);

  Error err;
  FollowedDigests followed;  // the digests, when taken while the copy was written
  auto* local_dst = dynamic_cast<LocalDest*>(&dst);
  if (local_dst != nullptr && local_file != nullptr) {
    const std::string src_path = JoinPath(src.Root, item.RelPath);
    ChainSpec chain{&ctx, limit, hasher ? &*hasher : nullptr, gate ? &*gate : nullptr, &src_path};
    chain.ReadBack = verify;
    err = WriteLocal(*local_dst, item.RelPath, local_file->fd(), mod_time, mode, chain, item.Size, &followed);
  } else {
    // The stream chain, innermost first.
    CtxReader cr(ctx, *file);
    ReadStream* top = &cr;
    std::optional<SharedThrottledReader> tr;
    if (limit != nullptr) top = &tr.emplace(*limit, *top);
    std::optional<HashingReader> hr;
    if (hasher) top = &hr.emplace(*hasher, *top);
    ProgressReader pr(*top, gate ? std::function<void(int64_t)>([&gate](int64_t n) { gate->OnRead(n); })
                                 : std::function<void(int64_t)>());
    err = dst.WriteFileWithMode(ctx, item.RelPath, pr, item.Size, mod_time, mode);
  }
  (void)file->Close();  // the source was only read
  if (err) return err;

  if (verify) {
    if (followed.Source && !followed.Source->ok()) {
      return DropUnconfirmed(dst, item.RelPath, followed.Source->error());
    }
    const Digest want = followed.Source ? followed.Source->value() : hasher->finish();
    qs::Result<Digest> got = followed.Stored ? std::move(*followed.Stored) : HashDestFile(ctx, dst, item.RelPath);
    // The unverified copy is removed even when the run was cancelled while
    // hashing: a file that was not confirmed must not stay as if it were.
    if (!got.ok()) return DropUnconfirmed(dst, item.RelPath, got.error());
    if (*got != want) return DropUnconfirmed(dst, item.RelPath, Error::New(kChecksumMismatch));
    if (digest != nullptr) *digest = want;
  } else if (digest != nullptr) {
    // The digest of the bytes stored; unknown when the source could not be
    // read a second time (the copy itself stands).
    if (!followed.Source) {
      *digest = hasher->finish();
    } else if (followed.Source->ok()) {
      *digest = followed.Source->value();
    }
  }
  return Error();
}

qs::Result<Digest> HashDestFile(const ContextPtr& ctx, Destination& dst, const std::string& rel_path) {
  qs::Result<ReadStreamPtr> opened = dst.OpenRead(ctx, rel_path);
  if (!opened.ok()) return opened.error();
  ReadStreamPtr file = std::move(opened).value();
  CtxReader r(ctx, *file);
  Sha256Hasher h;
  char* buf = ThreadBuffer();
  for (;;) {
    qs::Result<size_t> got = r.Read(buf, kBufferChunk);
    if (!got.ok()) {
      (void)file->Close();
      return got.error();
    }
    if (*got == 0) break;
    h.update(buf, *got);
  }
  (void)file->Close();  // only read
  return h.finish();
}

}  // namespace qs::backup
