// The transfer of one planned file from the source to a destination.
//
// A copy reads the source through a chain of stream stages, innermost first:
// a cancellation check (CtxReader), the run's shared bandwidth limit
// (SharedThrottledReader, only when the limit is above 0), an optional
// SHA-256 digest of the bytes (HashingReader), and a byte counter that feeds
// progress through an 80 ms gate (ProgressReader). CopyOneFile hands the
// chain to the destination's WriteFile, then verifies the stored copy when
// asked to. A local destination takes a faster road with the same observable
// behaviour: the kernel copies the bytes (copy_file_range) or large buffers
// are used, still through a ".baktmp" file and a rename, with the same
// checks, limit, digest and progress reports per chunk. A large verified
// copy is made by the kernel while two threads hash the source and the copy
// from the page cache, so verifying costs about one hash's time.
//
// Stages are used by one thread at a time and do not own their inner stream;
// closing a stage closes the inner stream. CopyOneFile and HashDestFile keep
// no state of their own and may run on several threads at once (for
// different paths).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backup/destination.h"
#include "backup/local.h"
#include "backup/manifest.h"
#include "backup/plan.h"
#include "backup/throttle.h"
#include "common/context.h"
#include "common/error.h"

namespace qs::backup {

// An incremental SHA-256 computation (OpenSSL). Not thread-safe.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(const void* data, size_t n);
  // The digest of everything fed so far; the hasher is not used afterwards.
  Digest finish();

 private:
  EVP_MD_CTX* md_;
};

// Fails with the context's error once it is done; otherwise one inner read.
class CtxReader : public ReadStream {
 public:
  CtxReader(ContextPtr ctx, ReadStream& r) : ctx_(std::move(ctx)), r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close() override { return r_.Close(); }

 private:
  ContextPtr ctx_;
  ReadStream& r_;
};
inline CtxReader NewCtxReader(ContextPtr ctx, ReadStream& r) { return CtxReader(std::move(ctx), r); }

// Counts every chunk read in the shared throttle and sleeps when the run got
// ahead of the rate; a wait ended by cancellation gives the context's error.
class SharedThrottledReader : public ReadStream {
 public:
  SharedThrottledReader(SharedThrottle& t, ReadStream& r) : t_(t), r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close() override { return r_.Close(); }

 private:
  SharedThrottle& t_;
  ReadStream& r_;
};

// Passes the bytes on unchanged and feeds them into a SHA-256 digest.
class HashingReader : public ReadStream {
 public:
  HashingReader(Sha256Hasher& h, ReadStream& r) : h_(h), r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close() override { return r_.Close(); }

 private:
  Sha256Hasher& h_;
  ReadStream& r_;
};

// Counts the bytes read and calls onRead with the new total after every read
// that brought bytes.
class ProgressReader : public ReadStream {
 public:
  ProgressReader(ReadStream& r, std::function<void(int64_t)> on_read) : r_(r), on_read_(std::move(on_read)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close() override { return r_.Close(); }
  int64_t n() const { return n_; }

 private:
  ReadStream& r_;
  int64_t n_ = 0;
  std::function<void(int64_t)> on_read_;
};

// Limits the progress reports of one copy: a report on the first read, on
// every read that reaches the plan size, and otherwise at most one per
// 80 ms. Not thread-safe (one per copy attempt).
class ProgressGate {
 public:
  using Clock = std::function<SteadyTime()>;
  static constexpr std::chrono::milliseconds kInterval{80};

  ProgressGate(int64_t size, std::function<void(int64_t)> report, Clock clock = nullptr)
      : size_(size), report_(std::move(report)), clock_(std::move(clock)) {}
  // Called with the byte count after each read.
  void OnRead(int64_t n);

 private:
  int64_t size_;
  std::function<void(int64_t)> report_;
  Clock clock_;
  std::optional<SteadyTime> last_;
};

// Called with the bytes read so far by the current copy attempt.
using CopyProgress = std::function<void(int64_t)>;

// Copies the plan item's file from src to dst (one attempt): opens the
// source, streams it through the chain into WriteFileWithMode with the
// source's modification time (the current time when it cannot be read) and
// permission bits, and, with
// verify, compares the digest of the bytes read with HashDestFile of the
// stored copy. Errors: the file system's (opening or reading the source,
// writing at the destination), the context's, or "checksum_mismatch"; after
// a failed verification the stored copy is removed. throttle may be null;
// it only limits when its rate is above 0. progress may be null. With
// digest given, a successful copy leaves there the SHA-256 of the bytes
// stored (taken on the way, at no extra pass over the data), or nothing
// when it could not be had.
Error CopyOneFile(const ContextPtr& ctx, const LocalSource& src, Destination& dst, SharedThrottle* throttle,
                  bool verify, const CopyProgress& progress, const PlanItem& item,
                  std::optional<Digest>* digest = nullptr);

// A source file read whole, with its modification time as CopyOneFile
// takes it.
struct WholeFile {
  std::string Data;
  Time ModTime;
  uint32_t Mode = kNoMode;  // the source's permission bits
};

// Reads the plan item's source file whole when it holds at most limit
// bytes. Empty when it cannot be opened or read, or is larger: the caller
// then copies it the usual way, which reports what went wrong.
std::optional<WholeFile> ReadWholeFile(const LocalSource& src, const PlanItem& item, int64_t limit);

// The SHA-256 digest of a stored file, read to its end (checking ctx, not
// throttled, not counted for progress).
qs::Result<Digest> HashDestFile(const ContextPtr& ctx, Destination& dst, const std::string& rel_path);

// The error text of a verification that found different digests.
inline constexpr char kChecksumMismatch[] = "checksum_mismatch";

}  // namespace qs::backup
