// Fork of a job whose destination is a local (or network) folder.
//
// The current folder is renamed to the fork folder's name in one step (no
// data moves, the frozen version keeps every time stamp), then its content is
// copied back into a fresh current folder. The copies keep their permission
// bits but carry the time of the copy, so the next run compares them as
// changed and refreshes them from the source. Symbolic links (and other
// entries that are neither folders nor regular files) are not copied.
//
// ForkLocal is stateless and may be called from any thread; the caller makes
// sure no run writes into the project folder at the same time.
#pragma once

#include <string>

#include "common/error.h"

namespace qs::layout {

// The outcome of ForkLocal.
struct LocalForkResult {
  // ForkPathLocal(root, project, fork name); empty on an early failure.
  std::string ForkPath;
  // CurrentPathLocal(root, project); empty on an early failure.
  std::string CurrentPath;
  // No error on success. When copying back fails ("copy to new current: ..."),
  // both paths are still set: the fork folder is complete under its new name
  // and the new current folder is partly filled.
  Error Err;
};

// Freezes the current folder of (root, project) under the fork folder name of
// fork_name and recreates the current folder as a copy of it. A missing
// current folder is created first (the fork is then empty). Fails with
// "folder already exists: <fork path>" when the fork folder name is taken,
// "rename current to fork: <cause>" when the rename fails (nothing changed),
// the file system's error when the new current folder cannot be created (the
// rename is undone as far as possible), or "copy to new current: <cause>".
LocalForkResult ForkLocal(const std::string& root, const std::string& project, const std::string& fork_name);

}  // namespace qs::layout
