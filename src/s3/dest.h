// S3Dest: a backup Destination in an S3 bucket.
//
// A tree lives under a key prefix, its root ("<prefix>/<project>/<current>"):
// the file relPath is the object "<root>/<relPath>". A PUT is atomic, so a
// file is written straight under its name; a failed or cancelled write
// leaves the previous object as it was. Each object carries its source's
// modification time (x-amz-meta-mtime, seconds with a fraction), its
// permission bits (x-amz-meta-mode, octal) and its SHA-256
// (x-amz-meta-sha256). Folders are implicit in the keys;
// an empty folder is kept as a zero-byte marker "<root>/<relPath>/".
// Files larger than one part go up as a multipart upload, several parts at
// once within a bound of part buffers; an upload a crash left behind under the root is aborted
// by the next List.
//
// The listing of a bucket gives sizes and ETags but not the stored times:
// an index object "<root>.qsindex" (beside the tree, never inside it) keeps
// relPath, size, time, bits, SHA-256 and ETag of every file, in path order.
// List reads it piece by piece beside the listing's pages, trusts an entry
// where the listing's size and ETag agree with it and asks the object
// itself (HEAD) where they do not; Close, when anything changed, writes it
// again from the stored one and the changes. Neither holds the whole index:
// a run keeps only what it changed or found out of date. A run cut short
// leaves the previous index, which stays right for every object it
// describes and is ignored for the others.
//
// Thread-safety: as the Destination interface asks; Close once, last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/destination.h"
#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "filter/matcher.h"
#include "s3/client.h"

namespace qs::s3 {

// What the index keeps of one stored file.
struct IndexEntry {
  int64_t Size = 0;
  Time ModTime;
  uint32_t Mode = backup::kNoMode;
  std::string Sha256;  // hex, or "" when not known
  std::string ETag;
};

// The name of the index object of the tree under root.
std::string IndexKey(const std::string& root);
// The index as stored (one JSON array per line after a header line) and
// read back; entries in path order.
std::string EncodeIndex(const std::map<std::string, IndexEntry>& entries);
Result<std::map<std::string, IndexEntry>> DecodeIndex(std::string_view text);

// Time as x-amz-meta-mtime keeps it ("1700000000.5", "-3.25", "12") and back.
std::string MtimeText(const Time& t);
bool ParseMtime(const std::string& text, Time* out);

// Parallel requests of one destination's List (HEADs) and of a version copy.
inline constexpr int kS3Parallel = 16;
// Free space an S3 destination reports: 2^62 bytes (not queried).
inline constexpr uint64_t kS3FreeBytes = 4611686018427387904ULL;

class S3Dest final : public backup::Destination {
 public:
  // A destination for the tree under root (no leading or trailing "/").
  S3Dest(std::shared_ptr<Client> client, std::string root, filter::Matcher filter = filter::Matcher());
  ~S3Dest() override;

  // Writes the index when anything changed since the last List. Idempotent.
  Error Close() override;
  // Keeps an empty folder: a zero-byte marker for each missing folder.
  Error EnsureDir(const ContextPtr& ctx, const std::string& rel_dir) override;
  Result<uint64_t> FreeBytes() override { return kS3FreeBytes; }
  // Aborts unfinished uploads under the root, reads the index, lists the
  // tree (every page) and asks the objects the index does not describe.
  Result<backup::Listing> List(const ContextPtr& ctx) override;
  // Reads the object in ranged GETs of kReadChunk.
  Result<backup::ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel_path) override;
  // Deletes the object, or everything below the folder, in batches.
  Error Remove(const ContextPtr& ctx, const std::string& rel_path) override;
  Error WriteFile(const ContextPtr& ctx, const std::string& rel_path, backup::ReadStream& src, int64_t size,
                  const Time& mod_time) override;
  Error WriteFileWithMode(const ContextPtr& ctx, const std::string& rel_path, backup::ReadStream& src, int64_t size,
                          const Time& mod_time, uint32_t mode) override;
  // A file's bits change by a copy of the object onto itself with new
  // metadata; a folder's marker is written again.
  Error SetMode(const ContextPtr& ctx, const std::string& rel_path, uint32_t mode) override;
  void WatchCancel(const ContextPtr& ctx) override;
  // Small files are sent by the destination's own senders, many at once.
  int64_t QueuedWriteLimit() const override { return kQueuedLimit; }
  bool QueueWrite(const std::string& rel_path, std::string data, const Time& mod_time, WriteDone done) override;
  bool QueueWriteWithMode(const std::string& rel_path, std::string data, const Time& mod_time, uint32_t mode,
                          WriteDone done) override;

  const std::string& Root() const { return root_; }
  Client& client() { return *client_; }
  // Objects whose HEAD the last List needed (for tests: a no-change run
  // with a valid index needs none).
  uint64_t HeadsOfLastList() const { return heads_; }

  // Part size of multipart uploads (also the largest single PUT), and the
  // size of each ranged GET of a read.
  static constexpr size_t kPartSize = 16 * 1024 * 1024;
  static constexpr int64_t kReadChunk = 8 * 1024 * 1024;
  static constexpr int64_t kQueuedLimit = 1024 * 1024;
  static constexpr int kSenders = 32;
  // Parts of one file sent at once, and part buffers of the whole
  // destination in memory at once (each kPartSize).
  static constexpr int kPartsPerFile = 4;
  static constexpr int kPartBuffers = 8;
  // The largest object one server-side copy takes.
  static constexpr int64_t kLargestCopy = int64_t{5} * 1024 * 1024 * 1024;

 private:
  class Senders;
  std::string KeyOf(const std::string& rel_path) const;
  Metadata MetaFor(const Time& mod_time, uint32_t mode, const std::string& sha) const;
  Error PutWhole(const ContextPtr& ctx, const std::string& rel_path, std::string_view data, const Time& mod_time,
                 uint32_t mode);
  // Takes one of the destination's part buffers (waiting while none is
  // free; ctx ending stops the wait) and gives it back.
  Error AcquirePart(const ContextPtr& ctx);
  void ReleasePart();
  // The stored index merged with changes (gone: folders whose entries go),
  // read and written piece by piece.
  Error WriteIndex(const ContextPtr& ctx, const std::map<std::string, std::optional<IndexEntry>>& changes,
                   const std::set<std::string>& gone);
  void Remember(const std::string& rel_path, IndexEntry e);
  void Forget(const std::string& rel_path);
  ContextPtr Watched();

  std::shared_ptr<Client> client_;
  std::string root_;
  filter::Matcher filter_;
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // What the index is to say differently since it was stored: new or
  // changed entries, and removed ones (no value); only what this run
  // changed or found out of date, so a run without changes holds none.
  std::map<std::string, std::optional<IndexEntry>> changes_ GUARDED_BY(mu_);
  std::set<std::string> gone_dirs_ GUARDED_BY(mu_);  // removed folders, as "dir/"
  bool dirty_ GUARDED_BY(mu_) = false;
  bool listed_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> heads_{0};
  ContextPtr watched_ GUARDED_BY(mu_);
  Mutex senders_mu_;
  std::unique_ptr<Senders> senders_ GUARDED_BY(senders_mu_);  // started by the first queued write
  Mutex parts_mu_;
  CondVar parts_cv_{&parts_mu_};
  int parts_free_ GUARDED_BY(parts_mu_) = kPartBuffers;
};

// Copies every object under from_root (and its index) to to_root on the
// server, kS3Parallel at a time; progress(done, total, relPath) after each.
// The first failure, or ctx ending, stops it.
Error CopyTree(const ContextPtr& ctx, Client& client, const std::string& from_root, const std::string& to_root,
               const std::function<void(int64_t, int64_t, const std::string&)>& progress = nullptr);
// Deletes every object under root and its index, 1,000 per request;
// progress(removed so far) after each request (the index counts as one).
Error RemoveTree(const ContextPtr& ctx, Client& client, const std::string& root,
                 const std::function<void(int64_t)>& progress = nullptr);
// The folders directly below dir (a key prefix; "" for the bucket's top),
// from the listing's common prefixes, names only.
Result<std::vector<std::string>> ListFolders(const ContextPtr& ctx, Client& client, const std::string& dir);

}  // namespace qs::s3
