// Local trees: the backup source (LocalSource), a destination folder on a
// local or mounted disk (LocalDest), and the free-space query.
//
// Listing rules shared by both (and by CountSource): the walk visits every
// entry below the root; an entry whose status cannot be read, or a folder
// whose contents cannot be read, is left out without failing the walk, and
// its relative path is kept in the listing's Unreadable() list (an entry
// that vanished during the walk is simply left out); the context is checked at
// every entry and the walk stops with its error; symbolic links are never
// followed: a destination lists each as a link with its target text, and
// the source does so when it keeps links (LocalSource::KeepLinks) and
// otherwise leaves them out; sockets, pipes and devices are left out
// (reading a pipe would block a run), and the source reports each as
// skipped ("special file"); a path the filter matches is left out and a
// matched folder is not entered. The source also leaves out files and links
// whose relative path ends in ".baktmp" and reports them as skipped
// ("temporary-file name"; a folder of such a name is still entered); a
// destination lists them, so a left-over temporary file of an interrupted
// write is planned for deletion, and lists a symbolic link of such a name
// as a file, so that it is removed (never followed) rather than left in the
// backup.
//
// The walk emits entries in ascending byte order of their relative paths
// (the order a Listing keeps), and shares the system calls of folders with
// many entries with a few short-lived helper threads of its own.
//
// Paths: a root or relative path that holds a NUL character is refused
// ("path contains a NUL character") by every operation of LocalSource and
// LocalDest, before any system call could cut it short.
//
// LocalSource holds no mutable state and LocalDest only a descriptor of its
// root opened at first use: all their operations may run from several
// threads at once (for different paths where they write).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/destination.h"
#include "common/context.h"
#include "common/error.h"
#include "filter/matcher.h"
#include "store/models.h"

namespace qs::backup {

// The error of a path that holds a NUL character.
inline constexpr char kNulPathError[] = "path contains a NUL character";

// A ReadStream over an open file descriptor, which it owns.
class FileReadStream : public ReadStream {
 public:
  explicit FileReadStream(int fd, std::string path = "") : fd_(fd), path_(std::move(path)) {}
  // The same, with the file's status as read when it was opened.
  FileReadStream(int fd, std::string path, const struct stat& st)
      : fd_(fd), path_(std::move(path)), st_(st), has_stat_(true) {}
  ~FileReadStream() override;
  FileReadStream(const FileReadStream&) = delete;
  FileReadStream& operator=(const FileReadStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Error Close() override;
  // The descriptor, or -1 once closed.
  int fd() const { return fd_; }
  // The status read when the file was opened, or null when none was.
  const struct stat* OpenedStat() const { return has_stat_ ? &st_ : nullptr; }

 private:
  int fd_;
  std::string path_;
  struct stat st_ {};
  bool has_stat_ = false;
};

// Opens a local file for reading.
Result<ReadStreamPtr> OpenFileForRead(const std::string& path);

// Opens a source file for reading so that the open cannot block: not
// through a symbolic link at its end, non-blocking, then checked to be a
// regular file ("open <path>: not a regular file" for a pipe, device or
// socket put there after the listing) before blocking reads are turned back
// on. The stream keeps the status (OpenedStat).
Result<ReadStreamPtr> OpenRegularFileForRead(const std::string& path);

// The backup source: a local folder and its exclude filter.
struct LocalSource {
  std::string Root;
  filter::Matcher Filter;  // an empty matcher excludes nothing
  bool KeepLinks = true;   // symbolic links are listed as links; false leaves them out

  // The listing of the tree (rules above). A missing or unreadable root
  // gives the file system's error ("stat <root>: ..."), a root that is not a
  // folder "source is not a directory". A root that is a link to a folder is
  // followed; links below it are not.
  Result<Listing> List(const ContextPtr& ctx) const;
  // The same entries handed to visitor as the walk meets them (WalkTree),
  // with the same checks of the root first.
  Error Walk(const ContextPtr& ctx, WalkVisitor& visitor) const;
  // Opens Root/relPath for reading (OpenRegularFileForRead).
  Result<ReadStreamPtr> Open(const std::string& rel_path) const;
};
LocalSource NewLocalSource(std::string root, filter::Matcher filter);

// A destination folder on a local (or mounted) disk.
//
// Symbolic links inside the destination are never followed by a write or a
// deletion: a link on the way to a file that is written is replaced by a
// real folder (what it pointed to is left alone), a link under a temporary
// file's name is removed, never written through, and a deletion whose path
// passes a link removes nothing (the path is not in the tree). The root
// itself may be a link; it is followed.
class LocalDest : public Destination {
 public:
  LocalDest(std::string root, filter::Matcher filter) : Root(std::move(root)), Filter(std::move(filter)) {}
  ~LocalDest() override;
  LocalDest(const LocalDest&) = delete;
  LocalDest& operator=(const LocalDest&) = delete;

  const std::string Root;
  const filter::Matcher Filter;

  // Nothing to release; always succeeds.
  Error Close() override;
  void FolderReplaced() override;
  // Creates the folder and its parents (mode 0755), replacing links on the
  // way by real folders.
  Error EnsureDir(const ContextPtr& ctx, const std::string& rel_dir) override;
  // FreeBytes(Root).
  Result<uint64_t> FreeBytes() override;
  // Creates a missing root (and its parents) first; then the listing of the
  // tree (rules above). A root that is a file gives the error of creating
  // it ("mkdir <root>: not a directory").
  Result<Listing> List(const ContextPtr& ctx) override;
  Error Walk(const ContextPtr& ctx, WalkVisitor& visitor) override;
  Result<ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel_path) override;
  Error Remove(const ContextPtr& ctx, const std::string& rel_path) override;
  // The parent folders are created (0755), the data written to the
  // temporary file (TempPathFor; created exclusively, 0644), its times set
  // (a failure there is ignored), closed and renamed over the final path.
  // On a failure of the copy, the close or the rename the temporary file is
  // removed and the error, with the system's text, returned; the old file
  // stays as it was.
  Error WriteFile(const ContextPtr& ctx, const std::string& rel_path, ReadStream& src, int64_t size,
                  const Time& mod_time) override;
  // WriteFile, the temporary file created with the bits mode.
  Error WriteFileWithMode(const ContextPtr& ctx, const std::string& rel_path, ReadStream& src, int64_t size,
                          const Time& mod_time, uint32_t mode) override;
  // chmod of the file or folder; a symbolic link there is not changed
  // (the error of trying). A file with more than one link shares its inode
  // with a frozen version (hard links): it is never changed in place but
  // replaced by a new file with the same bytes and times and the new bits
  // (a clone where the file system clones, else a copy; temporary file and
  // rename), so the other names keep their bits.
  Error SetMode(const ContextPtr& ctx, const std::string& rel_path, uint32_t mode) override;
  // Links are kept.
  bool KeepsLinks() const override { return true; }
  // symlink under the temporary name (a left-over there removed first),
  // the link's own times set, then renamed over relPath; parents created
  // (0755), links on the way replaced by folders. A folder at relPath is
  // not replaced (the error of the rename).
  Error WriteLink(const ContextPtr& ctx, const std::string& rel_path, const std::string& target,
                  const Time& mod_time) override;
  // The folder's times, through no link (a link there: the error of trying).
  Error SetFolderTime(const ContextPtr& ctx, const std::string& rel_dir, const Time& mod_time) override;
  // The manifest is the file Root + ".sha256" beside the root folder
  // (ManifestPathFor); a root of "/" keeps none.
  bool KeepsManifest() const override;
  Result<bool> HasManifest(const ContextPtr& ctx) override;
  Result<std::string> ReadManifest(const ContextPtr& ctx) override;
  Error WriteManifest(const ContextPtr& ctx, const std::string& text) override;

  // A file that CreateTemp made for writing: its descriptor, and whether
  // it has no name yet (made unnamed in its folder; FinishTemp gives it its
  // name) or has the temporary name TempPathFor(relPath).
  struct TempFile {
    int Fd = -1;
    bool Unnamed = false;
  };
  // The two ends of a write, shared with the transfer's own copy road.
  // CreateTemp makes the file that will become relPath, for writing: where
  // the file system can, an unnamed file in relPath's folder (nothing is
  // left behind when the program dies, and a new file is named in one
  // step); elsewhere the temporary file TempPathFor(relPath), exclusively,
  // a left-over file or link of that name removed first. Always through no
  // link, missing parents created, links on the way replaced by folders; the
  // file gets the bits mode exactly (kNoMode: 0644).
  Result<TempFile> CreateTemp(const std::string& rel_path, uint32_t mode);
  // Ends the write of CreateTemp's file: without err, sets the times
  // (unless zero) and puts the file at relPath: an unnamed file is linked
  // in where nothing is there yet (never replacing what is), and otherwise
  // goes through its temporary name and a rename over relPath; then closes
  // it. With err, or when naming or closing fails, closes the file and
  // leaves nothing of it. Returns the first error.
  Error FinishTemp(const TempFile& file, const std::string& rel_path, const Time& mod_time, Error err);
  // Opens the file at relPath (a temporary path too) for reading, through
  // no link; -1 with errno on failure.
  int OpenBelowRoot(const std::string& rel_path);

  // The file-system path of a relative path (Root joined and cleaned).
  std::string abs(const std::string& rel_path) const;

 private:
  // The root's descriptor (created with its parents when missing), opened
  // at the first call and kept; -1 with *err set on failure.
  int RootFd(Error* err);
  // SetMode's replacement of a shared file.
  Error ReplaceWithMode(const std::string& rel, uint32_t mode);
  // Names file (unnamed) as the temporary name of rel, replacing a
  // left-over there; the error of the link.
  Error LinkAsTemp(int root, const TempFile& file, const std::string& rel);
  std::atomic<int> root_fd_{-1};
  // Whether the file system takes unnamed files; cleared at the first
  // refusal, and the temporary names are used from then on.
  std::atomic<bool> unnamed_ok_{true};
};
std::unique_ptr<LocalDest> NewLocalDest(std::string root, filter::Matcher filter);

// The local destination of a branch: its DestPath (created with its parents)
// and a matcher of its ExcludePatterns. An empty DestPath fails with
// "destination path is required".
Result<DestinationPtr> OpenLocalDestination(const store::Branch& branch);

// The bytes the calling user may still write on the volume holding path
// (statvfs: f_bavail * f_frsize; quotas and reserved blocks respected).
Result<uint64_t> FreeBytesAt(const std::string& path);

// The walk behind LocalSource::List, LocalDest::List and CountSource, with
// the listing rules above (source = true adds the ".baktmp" and skipped
// rules; links: a source's links are listed, as a destination's always
// are). The root must be an existing folder; an error opening or reading it
// is returned. Returns ctx's error when ctx ends during the walk.
Error WalkTree(const ContextPtr& ctx, const std::string& root, const filter::Matcher& filter, bool source,
               WalkVisitor& visitor, bool links = false);

// Joins a relative path ("/"-separated) to root and cleans the result
// (no "." or ".." segments, no doubled or trailing "/").
std::string JoinPath(const std::string& root, const std::string& rel_path);

}  // namespace qs::backup
