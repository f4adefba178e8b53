// Reading one version of a backup (its folder on a local disk or on an SFTP
// server) for a restore: one folder at a time for the browser, a whole
// selection for the plan, single files for the copies. A reader never
// writes, creates or removes anything where it reads: the backup stays as
// it was.
//
// Paths are relative to the version's folder, "/"-separated, without "."
// or ".." elements; "" is the version's folder itself. A name is its bytes
// as stored: a backslash is an ordinary character, and a name that is not
// valid UTF-8 is kept as it is. A symbolic link is listed as the link itself
// (IsLink, with its target text exactly as stored), never followed; sockets,
// pipes and devices are left out of every listing, and a path that leads
// through a link is not read, locally or on a server. The program's own temporary files (plain
// files whose name ends in ".baktmp", left by a run that was killed) are
// neither listed nor read: they are not part of the version.
//
// Thread-safety: ReadDir, Stat and OpenRead may be called from several
// threads at once; Close only after every other call has returned and every
// stream is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "common/thread_annotations.h"

#include "backup/destination.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace qs::remote {
class SFTPDest;
}

namespace qs::restore {

// One entry of a version's folder.
struct Entry {
  std::string Name;  // the entry's name (one path element)
  int64_t Size = 0;  // bytes; 0 for a folder
  Time ModTime;      // modification time as stored
  bool IsDir = false;
  uint32_t Mode = backup::kNoMode;  // permission bits (07777 at most), or kNoMode when unknown
  bool IsLink = false;              // a symbolic link (Size is its target's length)
  std::string LinkTarget;           // a link's target text as stored; "" otherwise
};

class VersionReader {
 public:
  virtual ~VersionReader() = default;
  // The entries of the folder rel_dir, in no particular order. A folder that
  // does not exist gives a not-exist error.
  virtual Result<std::vector<Entry>> ReadDir(const ContextPtr& ctx, const std::string& rel_dir) = 0;
  // The entries of several folders, one result per folder in order. A
  // reader may fetch them together (an SFTP reader interleaves the
  // requests); the default reads them one after the other.
  virtual std::vector<Result<std::vector<Entry>>> ReadDirs(const ContextPtr& ctx,
                                                           const std::vector<std::string>& rel_dirs);
  // The entry at relPath (its Name is the last element); a final link is
  // given as the link. A missing path, or a path through a link, gives a
  // not-exist error.
  virtual Result<Entry> Stat(const ContextPtr& ctx, const std::string& rel_path) = 0;
  // Opens a stored file for reading; the caller closes the stream.
  virtual Result<backup::ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel_path) = 0;
  // Small files read whole, several together (a reader whose reads wait on
  // a far end saves round trips this way). files holds relative paths and
  // the sizes listed for them; the result has one entry per file: its
  // bytes (Whole), its error, or neither, when the file is to be read with
  // OpenRead (it is not as listed, or the reader fetches none). Files of up
  // to FetchLimit() bytes are fetched; the default fetches none.
  struct FetchRequest {
    std::string Rel;
    int64_t Size = 0;
  };
  struct Fetched {
    Error Err;
    bool Whole = false;
    std::string Data;
  };
  virtual int64_t FetchLimit() const { return 0; }
  virtual std::vector<Fetched> FetchSmall(const ContextPtr& ctx, const std::vector<FetchRequest>& files);
  // Copies that may read at once per copy worker: a reader whose reads
  // wait on a far end keeps more of them under way.
  virtual int ReadsPerWorker() const { return 1; }
  // The version's folder as a path on its disk or server (for messages).
  virtual const std::string& Root() const = 0;
  // Releases what the reader holds (for SFTP, the connection).
  virtual Error Close() = 0;
};
using VersionReaderPtr = std::unique_ptr<VersionReader>;

// One folder of a version as the browser shows it: folders first, then
// files, each group by name (ASCII letters compared without case, then
// byte order).
struct FolderListing {
  std::string Path;  // the folder's relative path ("" for the version's folder)
  std::vector<Entry> Entries;
};
void SortForBrowsing(std::vector<Entry>& entries);
// {"path","entries":[{"name","size","modTime","isDir"}...]}, a link with
// "isLink" true and its "linkTarget" as well; modTime in
// RFC 3339 (UTC). A name (or the path) that is not valid UTF-8 is written
// with U+FFFD in place of its bad bytes, and its bytes are given as well,
// under "nameBytes" (or "pathBytes") in WireBytes' form, so that the
// interface can name exactly that entry again.
Json ToJson(const FolderListing& l);

// True when text is valid UTF-8 (the empty text included).
bool IsUtf8(std::string_view text);
// The bytes of a name or path as the interface carries them when they are
// not valid UTF-8: standard padded Base64.
std::string WireBytes(std::string_view bytes);
// The bytes that WireBytes gave; "not a valid byte form: <text>" when text
// is not such a form.
Result<std::string> FromWireBytes(const std::string& text);

// True for the name of one of the program's own temporary files: a name
// ending in ".baktmp" (a copy in progress, a restore's ".qsrestore-*").
bool IsTemporaryName(std::string_view name);

// The message of a version whose folder is gone: "version folder not found: <root>".
Error VersionMissingError(const std::string& root);

// A reader of the local folder root. A root that is missing or not a
// folder gives VersionMissingError (kind not-exist); a root that is a link
// to a folder is followed (the user chose it), links below it are not.
Result<VersionReaderPtr> OpenLocalVersion(const std::string& root);

// A reader of the folder root on the server of conn, which it takes over
// and closes. root is a server path as the branch stores it (relative to
// the sign-in folder, or absolute). A missing root gives
// VersionMissingError; nothing is created on the server.
Result<VersionReaderPtr> OpenSftpVersion(std::unique_ptr<remote::SFTPDest> conn, const std::string& root);

// Readers kept open between the folder listings of the restore browser,
// so that going from folder to folder of a version on a server does not
// connect and sign in each time. Each is kept under a key that names the
// version and everything its connection was made with, so a changed
// setting opens a new one. A reader unused for kIdle is closed (by a
// sweeper thread that runs while any is kept); at most kMaxKept are kept,
// the least recently used going first. Thread-safe; a reader handed out
// stays open until its last user lets go of it, also when it is dropped
// meanwhile.
class KeptReaders {
 public:
  using Opener = std::function<Result<VersionReaderPtr>()>;
  static constexpr std::chrono::seconds kIdle{60};
  static constexpr size_t kMaxKept = 4;

  KeptReaders() = default;
  ~KeptReaders();
  KeptReaders(const KeptReaders&) = delete;
  KeptReaders& operator=(const KeptReaders&) = delete;

  // The reader kept under key, or a new one from open (kept when it opens).
  Result<std::shared_ptr<VersionReader>> Get(const std::string& key, const Opener& open);
  // Lets go of the reader under key (after it failed): the next Get opens
  // a fresh one.
  void Drop(const std::string& key);
  // How many readers are kept now (for tests).
  size_t Kept();

 private:
  void SweepLoop();
  struct Entry {
    std::shared_ptr<VersionReader> Reader;
    std::chrono::steady_clock::time_point Used;
  };
  Mutex mu_;
  CondVar cv_{&mu_};
  std::map<std::string, Entry> kept_ GUARDED_BY(mu_);
  std::thread sweeper_ GUARDED_BY(mu_);
  bool sweeping_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
};

// True when relPath is a clean relative path ("" included): no leading
// "/", no empty, "." or ".." elements, no NUL.
bool CleanRelPath(const std::string& rel_path);

}  // namespace qs::restore
