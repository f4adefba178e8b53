// Trees of files as a backup sees them: the record of one listed entry
// (FileMeta), the listing of a whole tree (Listing), a readable byte stream
// (ReadStream) and the Destination interface that every kind of destination
// (a local folder, an SFTP server) implements.
//
// Relative paths: every path crossing these interfaces is relative to the
// tree's root, uses "/" as separator, has no leading "/" and no "." or ".."
// segments. The root itself has no entry.
//
// Thread-safety: FileMeta and FileMetaView are plain values. A Listing is
// built by one thread (through ListingBuilder) and then only read; any number
// of threads may read it at once. A ReadStream is used by one thread at a
// time. Destination implementations must allow WriteFile, OpenRead and Remove
// to be called from several threads at once for different paths, and List
// to run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace qs::backup {

// Permission bits kept with a stored file or folder: read, write and
// execute for user, group and other.
inline constexpr uint32_t kModeMask = 0777;
// "The permission bits are not known" (a listing), or "none asked for" (a
// write: the destination's own default bits).
inline constexpr uint32_t kNoMode = 0xFFFFFFFFu;

// One listed entry: a file, a folder (IsDir) or a symbolic link (IsLink,
// listed as the link itself, never followed).
struct FileMeta {
  std::string RelPath;      // relative path, as above
  int64_t Size = 0;         // bytes; 0 for a folder; a link's target length
  Time ModTime;             // last modification time as the file system reports it
  bool IsDir = false;       // set for a folder
  uint32_t Mode = kNoMode;  // permission bits (within kModeMask), or kNoMode
  bool IsLink = false;      // set for a symbolic link
  std::string LinkTarget;   // a link's target text, exactly as stored; "" otherwise
};

// An entry of a Listing without copying its path: RelPath points into the
// listing and is valid as long as the listing lives and is not moved from.
struct FileMetaView {
  std::string_view RelPath;
  int64_t Size = 0;
  Time ModTime;
  bool IsDir = false;
  uint32_t Mode = kNoMode;
  bool IsLink = false;
  std::string_view LinkTarget;  // points into the listing like RelPath

  FileMeta ToMeta() const {
    return FileMeta{std::string(RelPath), Size, ModTime, IsDir, Mode, IsLink, std::string(LinkTarget)};
  }
};

// A source entry the walk left out on purpose because it cannot be kept,
// and why (kSkipSpecialFile, kSkipTempName).
struct SkippedEntry {
  std::string RelPath;
  std::string Reason;
};
// A pipe, socket or device file.
inline constexpr char kSkipSpecialFile[] = "special file";
// A user's own entry whose name ends in the temporary-file suffix.
inline constexpr char kSkipTempName[] = "temporary-file name";

// The files and folders of a tree: a map from relative path to entry, kept
// in ascending byte-wise order of the paths. Lookups are binary searches;
// iteration yields FileMetaView values in path order. Paths are kept in a
// shared arena and entries in 24 bytes each, so a listing of a million
// entries with paths of 40 bytes takes about 65 MB. The path text of one
// listing is limited to 4 GiB.
class Listing {
 public:
  Listing() = default;
  // A moved-from listing is empty.
  Listing(Listing&& o) noexcept;
  Listing& operator=(Listing&& o) noexcept;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Number of entries (files, folders and links).
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The entry at position i of the path order (i < size()).
  FileMetaView at(size_t i) const;
  // The entry with exactly this relative path, if there is one.
  std::optional<FileMetaView> Find(std::string_view rel_path) const;
  bool Contains(std::string_view rel_path) const { return Find(rel_path).has_value(); }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FileMetaView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FileMetaView;

    Iterator() = default;
    FileMetaView operator*() const { return l_->at(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++i_;
      return t;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    friend class Listing;
    Iterator(const Listing* l, size_t i) : l_(l), i_(i) {}
    const Listing* l_ = nullptr;
    size_t i_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

  // The relative paths of entries the walk had to leave out because they
  // could not be read: a folder whose contents could not be listed (nothing
  // below it is listed either) or an entry whose status could not be read.
  // Entries left out on purpose (excluded, links, special files, temporary
  // files) are not among them. Ascending byte order, no duplicates; usually
  // empty. Whether such a path still exists is unknown, so what lies at or
  // below it must not be taken as gone.
  const std::vector<std::string>& Unreadable() const { return unreadable_; }
  // Why each of Unreadable() could not be read (the system's error text, or
  // "" when the walk did not say), at the same positions.
  const std::vector<std::string>& UnreadableErrors() const { return unreadable_errors_; }
  // Source entries left out because they cannot be kept (special files,
  // temporary-file names), in the order the walk met them; usually empty.
  const std::vector<SkippedEntry>& Skipped() const { return skipped_; }
  // True when relPath is one of Unreadable() or lies below one of them
  // ("a" covers "a" and "a/b", not "ab").
  bool UnderUnreadable(std::string_view rel_path) const;

 private:
  friend class ListingBuilder;

  // One entry as stored (24 bytes). The path lives in the arena: a chunk of
  // 1 MiB holds paths, each preceded by its length as a base-128 varint;
  // path_ref is chunk index << 20 | offset. A link's target text follows
  // its path in the same way. Entries live in fixed blocks of
  // kBlock, so growing never copies them. Invariant: entries are sorted by
  // path bytes and paths are unique.
  struct Entry {
    int64_t Size;
    int64_t MtimeSecMode;   // seconds << 10 | mode field (bit 9: known, bits 0-8: permission bits)
    uint32_t MtimeNsecDir;  // bits 0-29: nanoseconds; bit 30: link; bit 31: folder
    uint32_t PathRef;
  };
  static constexpr size_t kBlockBits = 15;
  static constexpr size_t kBlock = size_t{1} << kBlockBits;

  const Entry& EntryAt(size_t i) const { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
  Entry& EntryAt(size_t i) { return blocks_[i >> kBlockBits][i & (kBlock - 1)]; }
  std::string_view PathOf(const Entry& e) const;
  // The text after an entry's path (a link's target).
  std::string_view TargetOf(const Entry& e) const;

  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  size_t size_ = 0;
  std::vector<std::string> unreadable_;         // sorted, unique
  std::vector<std::string> unreadable_errors_;  // parallel to unreadable_
  std::vector<SkippedEntry> skipped_;
};

// Builds a Listing. Entries may be added in any order; adding them in
// ascending path order (as the local walk does) avoids the final sort. When
// a path is added twice the later entry wins. Not thread-safe.
class ListingBuilder {
 public:
  ListingBuilder();
  // mode: the entry's permission bits (within kModeMask), or kNoMode.
  void Add(std::string_view rel_path, int64_t size, const Time& mod_time, bool is_dir, uint32_t mode = kNoMode);
  void Add(const FileMeta& m) {
    if (m.IsLink) {
      AddLink(m.RelPath, m.LinkTarget, m.ModTime);
    } else {
      Add(m.RelPath, m.Size, m.ModTime, m.IsDir, m.Mode);
    }
  }
  // A symbolic link with its target text (its size is the text's length).
  void AddLink(std::string_view rel_path, std::string_view target, const Time& mod_time);
  // Records a source entry left out on purpose (see Listing::Skipped).
  void AddSkipped(std::string_view rel_path, std::string_view reason) {
    l_.skipped_.push_back(SkippedEntry{std::string(rel_path), std::string(reason)});
  }
  // Records a path that could not be read and why (see Listing::Unreadable);
  // any order; of duplicates the first added is kept.
  void AddUnreadable(std::string_view rel_path, std::string_view why = {}) {
    l_.unreadable_.emplace_back(rel_path);
    l_.unreadable_errors_.emplace_back(why);
  }
  // Number of entries added so far.
  size_t size() const { return l_.size_; }
  // The finished listing; the builder is left empty.
  Listing Build();

 private:
  char* Reserve(size_t n, uint32_t* ref);
  void AddEntry(std::string_view rel_path, std::string_view target, int64_t size, const Time& mod_time,
                uint32_t kind_bits, uint32_t mode);
  Listing l_;
  size_t chunk_index_ = 0;
  size_t chunk_used_ = 0;
  size_t chunk_cap_ = 0;
  bool sorted_ = true;
};

// What a walk of a tree reports (WalkTree, Destination::Walk): each kept
// entry, in ascending byte order of the relative paths.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // mode: the entry's permission bits (within kModeMask).
  virtual void Visit(std::string_view rel_path, int64_t size, const Time& mod_time, bool is_dir, uint32_t mode) = 0;
  // A symbolic link, when the walk lists links, with its target text. The
  // default ignores it.
  virtual void VisitLink(std::string_view rel_path, std::string_view target, const Time& mod_time) {
    (void)rel_path;
    (void)target;
    (void)mod_time;
  }
  // A source entry left out because it cannot be kept; reason is
  // kSkipSpecialFile or kSkipTempName. Reported before every entry whose
  // path sorts after its own followed by "/" (otherwise in no particular
  // order relative to Visit). The default ignores it.
  virtual void Skipped(std::string_view rel_path, std::string_view reason) {
    (void)rel_path;
    (void)reason;
  }
  // An entry left out because it could not be read (its status, or a
  // folder's contents); why is the system's error text ("open <path>: ...").
  // Nothing below it is visited. Reported before every entry whose path
  // sorts after its own followed by "/", so a reader of the walk as it goes
  // knows of it before it meets anything below it (otherwise in no
  // particular order relative to Visit). The default ignores it.
  virtual void Unreadable(std::string_view rel_path, const std::string& why) {
    (void)rel_path;
    (void)why;
  }
};

// A readable byte stream (a file being read, possibly wrapped by throttling
// or hashing layers). Used by one thread at a time.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Reads up to n bytes into buf; returns how many were read, 0 only at the
  // end of the stream (or when n is 0).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the stream and returns the error of doing so. Reading after
  // Close fails; a second Close returns no error. Destroying an unclosed
  // stream closes it and drops the error.
  virtual Error Close() = 0;
};
using ReadStreamPtr = std::unique_ptr<ReadStream>;

// A place backups are written to. The operations below are in a fixed slot
// order (Close, EnsureDir, FreeBytes, List, OpenRead, Remove, WriteFile).
class Destination {
 public:
  virtual ~Destination() = default;

  // Releases what the destination holds (for SFTP, the connection). The
  // run that is handed a destination closes it when it ends.
  virtual Error Close() = 0;

  // Makes the folder and its parents exist; "" or "." means the root.
  virtual Error EnsureDir(const ContextPtr& ctx, const std::string& rel_dir) = 0;

  // How many bytes can still be written. An error means "unknown".
  virtual Result<uint64_t> FreeBytes() = 0;

  // The files and folders below the root, leaving out every path the
  // destination's exclude filter matches; a matched folder is not entered,
  // so nothing below it is listed either. Fails with ctx's error when ctx
  // ends during the walk.
  virtual Result<Listing> List(const ContextPtr& ctx) = 0;

  // The same entries as List, handed to visitor one by one in ascending
  // byte order of the paths (WalkVisitor's rules) instead of held whole:
  // a destination that walks its tree as it goes reports each folder's
  // entries as it reads them, so the caller can compare while the walk
  // continues and keep what it needs only. A folder whose contents could
  // not be read may be reported as Unreadable. Fails like List. The
  // default lists the whole tree with List and hands its entries over.
  virtual Error Walk(const ContextPtr& ctx, WalkVisitor& visitor);

  // Opens the stored file for reading; the caller closes the stream.
  virtual Result<ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel_path) = 0;

  // Removes a file, or a folder with everything in it. A path that does not
  // exist counts as success.
  virtual Error Remove(const ContextPtr& ctx, const std::string& rel_path) = 0;

  // A hint before a series of WriteFile calls: count files are about to be
  // written, in about the order of their index, and file_at(i) gives the
  // i-th with its planned size. A destination may prepare for them (an
  // SFTP destination creates missing folders and opens temporary files a
  // little ahead); WriteFile behaves the same with or without it. file_at
  // may be called from other threads until the series ends. A count of 0
  // ends it and releases what was prepared and not used. The default does
  // nothing.
  struct PlannedWrite {
    std::string RelPath;
    int64_t Size = 0;
  };
  using PlannedWriteAt = std::function<PlannedWrite(size_t)>;
  virtual void ExpectWrites(size_t count, const PlannedWriteAt& file_at) {
    (void)count;
    (void)file_at;
  }

  // The modification time a file written with t lists with afterwards. A
  // destination that keeps times in a narrower form (an SFTP server keeps
  // unsigned 32-bit seconds) tells so here, and a plan compares a source
  // file's time in this form, so that an unchanged file is not copied
  // again on every run. The default keeps every time.
  virtual Time StoredTime(const Time& t) const { return t; }

  // The run's context, given before its operations. A destination whose
  // operations wait on a far end ends those waits promptly once it is
  // cancelled, also those of queued writes, which take no context of their
  // own. The default does nothing.
  virtual void WatchCancel(const ContextPtr& ctx) { (void)ctx; }

  // The destination folder was put aside and made again under the same name
  // (a version was frozen) before any operation changed anything: handles
  // to the old folder are dropped, so that later operations reach the new
  // one. Called with no operation in flight. The default does nothing.
  virtual void FolderReplaced() {}

  // Queued writes, for destinations where each write waits on a far end:
  // WriteFile's store of a file already read whole into data, except that
  // the call returns once the write is on its way, so that one caller can
  // keep many small files in flight. done(err) tells the outcome later,
  // exactly once, from any thread (it may come before QueueWrite returns);
  // it must be quick and must not call the destination. WriteFile's
  // guarantees hold: nothing but the whole file ever appears under relPath,
  // and after a failure the old file is as it was. QueueWrite may wait
  // while many writes are in flight. It returns false, without calling
  // done, when it cannot take the write now; the caller then uses
  // WriteFile. QueuedWriteLimit() is the largest file taken this way; the
  // default, 0, means none (QueueWrite is then never called).
  using WriteDone = std::function<void(Error)>;
  virtual int64_t QueuedWriteLimit() const { return 0; }
  virtual bool QueueWrite(const std::string& rel_path, std::string data, const Time& mod_time, WriteDone done) {
    (void)rel_path;
    (void)data;
    (void)mod_time;
    (void)done;
    return false;
  }

  // Stores exactly the bytes of src (until its end) under relPath, creating
  // missing parent folders and replacing an existing file. The data goes to
  // the temporary file TempPathFor(relPath) first (created exclusively,
  // never through a symbolic link) and is renamed to relPath only after the
  // whole stream was written and the file closed; on any failure the
  // temporary file is removed and an existing file under relPath is left as
  // it was.
  // When modTime is not the zero time, the stored file's modification and
  // access times are set to it. size is informational. The caller keeps
  // ownership of src and closes it.
  virtual Error WriteFile(const ContextPtr& ctx, const std::string& rel_path, ReadStream& src, int64_t size,
                          const Time& mod_time) = 0;

  // Permission bits. A run stores each file and folder with its source's
  // bits (mode & kModeMask); kNoMode leaves the destination's default.

  // Sets the permission bits of a stored file or folder, never through a
  // symbolic link. A path that does not exist is an error. The default
  // does nothing: a destination that cannot keep bits keeps its own.
  virtual Error SetMode(const ContextPtr& ctx, const std::string& rel_path, uint32_t mode) {
    (void)ctx;
    (void)rel_path;
    (void)mode;
    return Error();
  }

  // WriteFile, the stored file getting the permission bits mode. The
  // default is WriteFile followed by SetMode (a failure of SetMode is
  // ignored, like one of setting the times); a destination that can set the
  // bits on the open file overrides it.
  virtual Error WriteFileWithMode(const ContextPtr& ctx, const std::string& rel_path, ReadStream& src, int64_t size,
                                  const Time& mod_time, uint32_t mode) {
    Error err = WriteFile(ctx, rel_path, src, size, mod_time);
    if (!err && mode != kNoMode) (void)SetMode(ctx, rel_path, mode & kModeMask);
    return err;
  }

  // QueueWrite, the stored file getting the permission bits mode. The
  // default passes the write on to QueueWrite without them (done must not
  // call the destination); a destination that queues writes and keeps
  // bits overrides it.
  virtual bool QueueWriteWithMode(const std::string& rel_path, std::string data, const Time& mod_time, uint32_t mode,
                                  WriteDone done) {
    (void)mode;
    return QueueWrite(rel_path, std::move(data), mod_time, std::move(done));
  }

  // Symbolic links and folder times. A destination that keeps links lists
  // them as links (FileMeta::IsLink, with their target text) and answers
  // true here; a run then stores a source's links as links. The default
  // keeps none: a run leaves source links out.
  virtual bool KeepsLinks() const { return false; }

  // Stores a symbolic link under relPath whose target is exactly target
  // (relative or absolute, dangling or not: it is never resolved), creating
  // missing parent folders. The link is made under TempPathFor(relPath) and
  // renamed over relPath, so a file or link there is replaced (never
  // written through) and after a failure what was there stays. When
  // modTime is not the zero time the link's own times are set to it where
  // the destination can (a failure of that is ignored). The default
  // answers that links are not supported.
  virtual Error WriteLink(const ContextPtr& ctx, const std::string& rel_path, const std::string& target,
                          const Time& mod_time) {
    (void)ctx;
    (void)rel_path;
    (void)target;
    (void)mod_time;
    return Error::New("symbolic links are not supported by this destination");
  }

  // Sets the modification (and access) time of a stored folder ("" or "."
  // the root), never through a symbolic link. A run calls it once the
  // folder's contents are written, deepest folders first. The default
  // answers that folder times are not supported.
  virtual Error SetFolderTime(const ContextPtr& ctx, const std::string& rel_dir, const Time& mod_time) {
    (void)ctx;
    (void)rel_dir;
    (void)mod_time;
    return Error::New("folder times are not supported by this destination");
  }

  // The manifest of the version this destination holds (manifest.h): a
  // text file beside the root folder, outside the mirrored tree. A
  // destination that keeps one answers true; a run then records the
  // digest of every file it stores there. ReadManifest gives the text, an
  // error of kind kNotExist when there is none yet; WriteManifest replaces
  // it as a whole (temporary name and rename, never through a link).
  // HasManifest tells whether there is one without reading it. A run asks
  // one of the two before anything else, so both also remove the temporary
  // file a write cut short (a killed run) left beside the manifest. The
  // defaults keep none.
  virtual bool KeepsManifest() const { return false; }
  virtual Result<bool> HasManifest(const ContextPtr& ctx) {
    (void)ctx;
    return false;
  }
  virtual Result<std::string> ReadManifest(const ContextPtr& ctx) {
    (void)ctx;
    return Error::New("this destination keeps no manifest");
  }
  virtual Error WriteManifest(const ContextPtr& ctx, const std::string& text) {
    (void)ctx;
    (void)text;
    return Error::New("this destination keeps no manifest");
  }
};
using DestinationPtr = std::unique_ptr<Destination>;

// The suffix of the temporary file of an unfinished write.
inline constexpr std::string_view kTempSuffix = ".baktmp";

// The longest file name, in bytes, that common file systems (and SFTP
// servers on them) accept.
inline constexpr size_t kMaxNameBytes = 255;

// The relative path of the temporary file of a write to relPath: relPath
// followed by kTempSuffix, except when that last name would be longer than
// kMaxNameBytes; the name is then cut (at a character boundary) and
// followed by "~", 16 hex digits of a hash of the whole name, and the
// suffix, so that it fits, differs for different names, and still ends in
// kTempSuffix (a left-over is listed and cleaned up like any other).
std::string TempPathFor(std::string_view rel_path);

}  // namespace qs::backup
