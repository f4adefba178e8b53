// Writing restored files into a target folder, safely: nothing is ever
// written through a symbolic link, nothing existing is removed, and a file
// appears under its final name only whole.
//
// Every folder below the target root is opened element by element without
// following links (a link where a folder should be fails the file with
// "target path goes through a symbolic link"). A file is written to a new
// temporary name in its folder (created with O_CREAT|O_EXCL|O_NOFOLLOW,
// so an entry planted there is never opened), gets its permission bits
// and modification time, and is then renamed to its final name: without
// replacing anything for a new or kept-both file (RENAME_NOREPLACE), or
// over the existing plain file for a replacement (never over a link or a
// folder). On any failure the temporary file is removed.
//
// Thread-safety: a TargetDir may be used by several threads at once, for
// different files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include "common/thread_annotations.h"

#include "backup/destination.h"
#include "backup/throttle.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace qs::restore {

// How the bytes of one file travel: the stages of the backup's transfer
// pipeline (cancellation, the run's shared limit, SHA-256, progress).
struct CopyStages {
  backup::SharedThrottle* Throttle = nullptr;  // null or a rate of 0: no limit
  bool Verify = false;                         // compare the digest of the bytes read with the file written
  std::function<void(int64_t)> OnBytes;        // bytes so far of this file; may be empty
};

class TargetDir {
 public:
  // Opens the target folder, creating it with its parents when missing.
  // tag, when given, goes into every temporary name
  // (".qsrestore-<tag>-<hex>.baktmp"), so that the ones a killed restore
  // left can be told from another restore's. Errors: "target folder is not
  // writable: <root>" when a file cannot be created in it; the system's
  // error otherwise.
  static Result<std::unique_ptr<TargetDir>> Open(const std::string& root, const std::string& tag = "");
  ~TargetDir();
  TargetDir(const TargetDir&) = delete;
  TargetDir& operator=(const TargetDir&) = delete;

  const std::string& Root() const { return root_; }

  // Writes src under rel (a clean relative path). replace allows replacing
  // an existing plain file; otherwise an existing entry fails the write
  // with "target exists: <path>". mode is the file's permission bits
  // (0000 included); backup::kNoMode gives 0644. Missing folders are
  // made (0755 until SetFolder gives them their own bits).
  Error WriteFile(const ContextPtr& ctx, const std::string& rel, backup::ReadStream& src, uint32_t mode,
                  const Time& mod_time, bool replace, const CopyStages& stages);

  // Makes a symbolic link under rel whose target is exactly link_target,
  // never following anything: it is made under a temporary name in its
  // folder (opened as above) and renamed into place. replace allows
  // replacing an existing plain file or link (the old entry itself, never
  // what it points to); a folder there is never replaced. Otherwise an
  // existing entry fails with "target exists: <path>". The link's own
  // modification time is set to mod_time unless it is zero.
  Error WriteLink(const ContextPtr& ctx, const std::string& rel, const std::string& link_target, const Time& mod_time,
                  bool replace);

  // Makes the folder rel (and its parents) where missing, the same way.
  Error MakeFolder(const std::string& rel);

  // Gives a folder that this TargetDir made its permission bits (none for
  // backup::kNoMode) and modification time; folders that existed before are
  // left as they were.
  void SetFolder(const std::string& rel, uint32_t mode, const Time& mod_time);

 private:
  TargetDir(std::string root, std::string tag, int fd) : root_(std::move(root)), tag_(std::move(tag)), fd_(fd) {}
  // The folder that holds rel, opened (and made where missing) element by
  // element without following links.
  Result<int> OpenParent(const std::string& rel);
  // A fresh temporary name for an entry of the folder of rel, and its path.
  std::pair<std::string, std::string> TempName(const std::string& rel) const;

  const std::string root_;
  const std::string tag_;
  const int fd_;
  Mutex mu_;
  std::set<std::string> made_ GUARDED_BY(mu_);  // folders made by this TargetDir
};

// Is a file at path writable-into (the folder or its nearest existing
// parent)? Used before a run to refuse a target early.
Error CheckWritable(const std::string& root);

}  // namespace qs::restore
