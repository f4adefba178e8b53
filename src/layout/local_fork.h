// Fork of a job whose destination is a local (or network) folder.
//
// The current folder is renamed to the fork folder's name in one step (no
// data moves, the frozen version keeps every time stamp), then its content is
// put back into a fresh current folder, each file sharing its data with the
// frozen one in the best way the destination's file system offers:
//   - a copy-on-write clone (FICLONE, btrfs and XFS with reflink): a file of
//     its own that shares the blocks, with the frozen file's bits and times;
//   - else a hard link to the frozen file (the same inode: bits and times are
//     the frozen file's by nature). A file that cannot take one more link
//     (EMLINK) or a file system that refuses links (EPERM, EOPNOTSUPP) gets
//     a copy instead, counted in LinkFallbacks;
//   - else a full copy, which keeps the permission bits but carries the time
//     of the copy, so the next run compares it as changed and refreshes it
//     from the source.
// Folders are always made anew. Symbolic links (and other entries that are
// neither folders nor regular files) are not copied.
//
// A file that is linked is shared by the versions: whoever writes into the
// current folder afterwards must replace such a file (temporary file and
// rename) rather than change it in place; LocalDest does.
//
// While the fork is made, the frozen version lies beside the current folder
// under a temporary name (ForkTempName); it gets its own name only once the
// new current folder is complete. A fork cut short (the program killed)
// therefore never leaves a folder under a version's name: what it leaves is
// found by its temporary name and undone or finished by CleanLocalForkTemps.
//
// The functions are stateless and may be called from any thread; the caller
// makes sure no run writes into the project folder at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace qs::layout {

// How a destination's versions share their files: the stored texts.
inline constexpr char kShareClone[] = "clone";  // copy-on-write clones
inline constexpr char kShareLink[] = "link";    // hard links
inline constexpr char kShareCopy[] = "copy";    // full copies

// The best way of sharing that the folder dir (which must exist and be
// writable) offers, found by trying it on two small files made there and
// removed again: kShareClone, kShareLink or kShareCopy.
std::string ProbeShareMethod(const std::string& dir);

struct LocalForkOptions {
  // False: every file is copied in full, as where nothing can be shared.
  bool Share = true;
};

// For tests: the one call that makes a hard link, replaced (nullptr puts
// linkat back). It returns 0 or an errno value. Not thread-safe; set it
// before a fork starts.
using LinkCall = int (*)(const char* from, const char* to);
void SetLinkCallForTest(LinkCall call);

// The outcome of ForkLocal.
struct LocalForkResult {
  // ForkPathLocal(root, project, fork name); empty on an early failure.
  std::string ForkPath;
  // Where the frozen version lies until FinishLocalFork: the project folder
  // / ForkTempName(fork folder name); empty on an early failure.
  std::string TempPath;
  // CurrentPathLocal(root, project); empty on an early failure.
  std::string CurrentPath;
  // No error on success. When copying back fails ("copy to new current: ..."),
  // both paths are still set: the fork folder is complete under its new name
  // and the new current folder is partly filled.
  Error Err;
  // How the files were shared: kShareClone, kShareLink or kShareCopy (the
  // folder's probed method when there were no files).
  std::string Method;
  // Regular files put into the new current folder, and how.
  int64_t Cloned = 0;
  int64_t Linked = 0;
  int64_t Copied = 0;
  // Files copied because a link was refused while linking worked for
  // others, with the first few of their paths and causes for the log.
  int64_t LinkFallbacks = 0;
  std::vector<std::string> FallbackSamples;
};

// Freezes the current folder of (root, project) under the fork folder name of
// fork_name and recreates the current folder as a copy of it. A missing
// current folder is created first (the fork is then empty). Fails with
// "folder already exists: <fork path>" when the fork folder name is taken,
// "rename current to fork: <cause>" when the rename fails (nothing changed),
// the file system's error when the new current folder cannot be created (the
// rename is undone as far as possible), or "copy to new current: <cause>".
// Refuses (with "an earlier fork was cut short: <path>") while a temporary
// fork folder is left in the project folder.
LocalForkResult ForkLocal(const std::string& root, const std::string& project, const std::string& fork_name,
                          const LocalForkOptions& options = {});

// ForkLocal in two steps, so that the fork can be recorded in between:
// BeginLocalFork leaves the frozen version under TempPath (also when copying
// back fails, with Err set), FinishLocalFork renames it to ForkPath (never
// over an existing entry), and UndoLocalFork instead puts the frozen version
// back as the current folder, removing the new one. ForkLocal is
// BeginLocalFork followed by FinishLocalFork whenever TempPath is set.
LocalForkResult BeginLocalFork(const std::string& root, const std::string& project, const std::string& fork_name,
                               const LocalForkOptions& options = {});
Error FinishLocalFork(const LocalForkResult& begun);
Error UndoLocalFork(const LocalForkResult& begun);

// Deals with what forks cut short left in a project folder: each folder
// there whose name is a temporary fork name is renamed to the fork folder
// it was made for when one of `recorded` (the folders of the job's frozen
// versions) is that folder and it is missing: that fork was recorded just
// before it was cut short. Any other such folder belongs to a fork that was
// never recorded: it holds the current folder as it was before that fork,
// and becomes the current folder again (the partial copy is removed). Only
// folders of that exact name form are touched, never through a link (a
// link of such a name is left alone). A missing project folder is no
// error; the first failure is returned after the rest were dealt with.
Error CleanLocalForkTemps(const std::string& project_dir, const std::vector<std::string>& recorded);

}  // namespace qs::layout
