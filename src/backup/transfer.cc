#include "backup/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/files.h"

namespace qs::backup {

// ---------------------------------------------------------------- SHA-256

sha256Hasher::sha256Hasher() : md_(EVP_MD_CTX_new()) {
  if (md_ == nullptr || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) std::abort();
}

sha256Hasher::~sha256Hasher() { EVP_MD_CTX_free(md_); }

void sha256Hasher::update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(md_, data, n);
}

Digest sha256Hasher::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md_, d.data(), &len);
  return d;
}

// ---------------------------------------------------------------- stages

Result<size_t> ctxReader::Read(char* buf, size_t n) {
  if (Error err = ctx_->Err()) return err;
  return r_.Read(buf, n);
}

Result<size_t> sharedThrottledReader::Read(char* buf, size_t n) {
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

Result<size_t> hashingReader::Read(char* buf, size_t n) {
  Result<size_t> got = r_.Read(buf, n);
  if (got.ok()) h_.update(buf, *got);
  return got;
}

Result<size_t> progressReader::Read(char* buf, size_t n) {
  Result<size_t> got = r_.Read(buf, n);
  if (got.ok() && *got > 0) {
    n_ += static_cast<int64_t>(*got);
    if (onRead_) onRead_(n_);
  }
  return got;
}

void progressGate::onRead(int64_t n) {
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
char* threadBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kBufferChunk]);
  return buf.get();
}

// Hashes a file on a thread of its own while the copy writes it, reading
// back only what the writer reports written, so that verifying a large
// copy costs little more than the copy. The reads go through a descriptor
// of their own; the digest is of the bytes stored, as a read of the
// finished file would give them.
class followingHasher {
 public:
  followingHasher(int fd, std::string path) : fd_(fd), path_(std::move(path)), thread_([this] { run(); }) {}
  ~followingHasher() {
    stop(false);
    ::close(fd_);
  }
  followingHasher(const followingHasher&) = delete;
  followingHasher& operator=(const followingHasher&) = delete;

  // The writer has stored the first n bytes.
  void advance(int64_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      written_ = n;
    }
    cv_.notify_one();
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
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      complete_ = complete;
    }
    cv_.notify_one();
    thread_.join();
  }
  void run() {
    std::unique_ptr<char[]> buf(new char[kBufferChunk]);
    sha256Hasher h;
    int64_t pos = 0;
    for (;;) {
      int64_t upto;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return written_ > pos || stopped_; });
        if (stopped_ && (!complete_ || written_ <= pos)) break;
        upto = written_;
      }
      while (pos < upto) {
        size_t want = static_cast<size_t>(std::min<int64_t>(upto - pos, kBufferChunk));
        ssize_t r = ::pread(fd_, buf.get(), want, pos);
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

  static constexpr size_t kBufferChunk = 1u << 20;
  const int fd_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_ = 0;  // guarded by mu_, as are the two flags
  bool stopped_ = false;
  bool complete_ = false;
  Error err_;  // the thread's own until it is joined
  Digest digest_{};
  std::thread thread_;
};

// Files from this size on are hashed back while they are written.
constexpr int64_t kFollowFrom = 8 << 20;

// What one local copy does to the bytes on their way.
struct chainSpec {
  const ContextPtr* ctx;
  sharedThrottle* throttle;  // null or rate above 0
  sha256Hasher* hasher;      // null without verification
  progressGate* gate;        // null without progress
  const std::string* srcPath;
  followingHasher* follower = nullptr;  // hashes the copy back as it grows
};

// Copies the source descriptor into the open temporary file, chunk by
// chunk, with the stages' checks in their order: cancellation, limit,
// digest, byte count.
Error copyChunks(int in, int out, const std::string& tmpPath, const chainSpec& c) {
  int64_t total = 0;
  bool kernel = c.throttle == nullptr && c.hasher == nullptr;
  char* buf = nullptr;
  const size_t chunk = c.throttle ? kThrottledChunk : kBufferChunk;
  for (;;) {
    if (Error err = (*c.ctx)->Err()) return err;
    size_t got = 0;
    if (kernel) {
      ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
      if (r < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (total == 0 && (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM)) {
          kernel = false;  // this pair of file systems cannot: copy through a buffer
          continue;
        }
        // The kernel does not say which side failed; ask the source alone.
        if (e == EIO || e == EISDIR || e == EBADF) return Error::Sys("read", *c.srcPath, e);
        return Error::Sys("write", tmpPath, e);
      }
      got = static_cast<size_t>(r);
    } else {
      if (buf == nullptr) buf = threadBuffer();
      ssize_t r = ::read(in, buf, chunk);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("read", *c.srcPath, errno);
      }
      got = static_cast<size_t>(r);
      if (got > 0) {
        if (c.throttle) {
          if (Error err = c.throttle->account(static_cast<int64_t>(got))) return err;
        }
        if (c.hasher) c.hasher->update(buf, got);
        if (Error err = WriteAll(out, buf, got, tmpPath)) return err;
        if (c.follower) c.follower->advance(total + static_cast<int64_t>(got));
      }
    }
    if (got == 0) return Error();
    total += static_cast<int64_t>(got);
    if (c.gate) c.gate->onRead(total);
  }
}

// WriteFile of a LocalDest, fed straight from the source descriptor. With
// stored set, a copy of expectSize bytes or more that is verified is also
// hashed back while it is written, and *stored receives that digest (or
// the error of reading it back); otherwise *stored stays empty.
Error writeLocal(LocalDest& dst, const std::string& relPath, int in, const Time& modTime, uint32_t mode, chainSpec c,
                 int64_t expectSize, std::optional<qs::Result<Digest>>* stored) {
  qs::Result<int> created = dst.CreateTemp(relPath, mode);
  if (!created.ok()) return created.error();
  const int out = *created;
  const std::string tmp = dst.abs(TempPathFor(relPath));
  std::optional<followingHasher> follower;
  if (stored != nullptr && c.hasher != nullptr && c.throttle == nullptr && expectSize >= kFollowFrom) {
    int back = dst.OpenBelowRoot(TempPathFor(relPath));
    if (back >= 0) {
      follower.emplace(back, dst.abs(relPath));
      c.follower = &*follower;
    }
  }
  Error err = copyChunks(in, out, tmp, c);
  if (follower && !err) stored->emplace(follower->finish());
  return dst.FinishTemp(out, relPath, modTime, err);
}

}  // namespace

// ---------------------------------------------------------------- copy

namespace {

// The source's modification time, from the open file; the current time
// when it cannot be read (the next plan then copies the file again).
Time openedModTime(const FileReadStream* file) {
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
uint32_t openedMode(const FileReadStream* file) {
  if (file == nullptr || file->OpenedStat() == nullptr) return kNoMode;
  return static_cast<uint32_t>(file->OpenedStat()->st_mode) & kModeMask;
}

}  // namespace

std::optional<wholeFile> readWholeFile(const LocalSource& src, const PlanItem& item, int64_t limit) {
  Result<ReadStreamPtr> opened = src.Open(item.RelPath);
  if (!opened.ok()) return std::nullopt;
  ReadStreamPtr file = std::move(opened).value();
  wholeFile whole;
  whole.modTime = openedModTime(dynamic_cast<FileReadStream*>(file.get()));
  whole.mode = openedMode(dynamic_cast<FileReadStream*>(file.get()));
  // One byte past the limit tells a file that has grown since the plan.
  const size_t cap = static_cast<size_t>(limit) + 1;
  whole.data.resize(std::min(cap, static_cast<size_t>(std::max<int64_t>(item.Size, 0)) + 1));
  size_t got = 0;
  for (;;) {
    if (got == whole.data.size()) {
      if (got >= cap) break;
      whole.data.resize(std::min(cap, got * 2 + 4096));
    }
    Result<size_t> n = file->Read(whole.data.data() + got, whole.data.size() - got);
    if (!n.ok()) break;
    if (*n == 0) {
      file->Close();
      whole.data.resize(got);
      return whole;
    }
    got += *n;
  }
  file->Close();
  return std::nullopt;
}

Error copyOneFile(const ContextPtr& ctx, const LocalSource& src, Destination& dst, sharedThrottle* throttle,
                  bool verify, const copyProgress& progress, const PlanItem& item) {
  Result<ReadStreamPtr> opened = src.Open(item.RelPath);
  if (!opened.ok()) return opened.error();
  ReadStreamPtr file = std::move(opened).value();
  auto* local_file = dynamic_cast<FileReadStream*>(file.get());

  const Time modTime = openedModTime(local_file);
  const uint32_t mode = openedMode(local_file);

  sharedThrottle* limit = (throttle != nullptr && throttle->rate() > 0) ? throttle : nullptr;
  std::optional<sha256Hasher> hasher;
  if (verify) hasher.emplace();
  std::optional<progressGate> gate;
  if (progress) gate.emplace(item.Size, progress);

  Error err;
  std::optional<qs::Result<Digest>> stored;  // the copy's digest, when hashed while written
  auto* local_dst = dynamic_cast<LocalDest*>(&dst);
  if (local_dst != nullptr && local_file != nullptr) {
    const std::string srcPath = JoinPath(src.Root, item.RelPath);
    chainSpec chain{&ctx, limit, hasher ? &*hasher : nullptr, gate ? &*gate : nullptr, &srcPath};
    err = writeLocal(*local_dst, item.RelPath, local_file->fd(), modTime, mode, chain, item.Size, &stored);
  } else {
    // The stream chain, innermost first.
    ctxReader cr(ctx, *file);
    ReadStream* top = &cr;
    std::optional<sharedThrottledReader> tr;
    if (limit != nullptr) top = &tr.emplace(*limit, *top);
    std::optional<hashingReader> hr;
    if (hasher) top = &hr.emplace(*hasher, *top);
    progressReader pr(*top, gate ? std::function<void(int64_t)>([&gate](int64_t n) { gate->onRead(n); })
                                 : std::function<void(int64_t)>());
    err = dst.WriteFileWithMode(ctx, item.RelPath, pr, item.Size, modTime, mode);
  }
  file->Close();
  if (err) return err;

  if (verify) {
    const Digest want = hasher->finish();
    qs::Result<Digest> got = stored ? std::move(*stored) : hashDestFile(ctx, dst, item.RelPath);
    // The unverified copy is removed even when the run was cancelled while
    // hashing: a file that was not confirmed must not stay as if it were.
    if (!got.ok()) {
      dst.Remove(Context::Background(), item.RelPath);
      return got.error();
    }
    if (*got != want) {
      dst.Remove(Context::Background(), item.RelPath);
      return Error::New(kChecksumMismatch);
    }
  }
  return Error();
}

qs::Result<Digest> hashDestFile(const ContextPtr& ctx, Destination& dst, const std::string& relPath) {
  qs::Result<ReadStreamPtr> opened = dst.OpenRead(ctx, relPath);
  if (!opened.ok()) return opened.error();
  ReadStreamPtr file = std::move(opened).value();
  ctxReader r(ctx, *file);
  sha256Hasher h;
  char* buf = threadBuffer();
  for (;;) {
    qs::Result<size_t> got = r.Read(buf, kBufferChunk);
    if (!got.ok()) {
      file->Close();
      return got.error();
    }
    if (*got == 0) break;
    h.update(buf, *got);
  }
  file->Close();
  return h.finish();
}

}  // namespace qs::backup
