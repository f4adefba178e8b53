// Carrying out a restore plan: the files are read from the version and
// written into the target folder (TargetDir) by parallel workers through
// the backup's transfer stages (shared limit, SHA-256 when asked), with
// progress events of the backup's form and one run log line per file.
//
// Run logs: a "plan" line (copy = files to write, bytes, and a message
// "restore: %d files, %d replaced"), one "copy" line per file written
// (reason "missing", "size_or_mtime" or "kept_both") or "skip" line per
// file that failed on all attempts or was blocked, and a "finish" line
// unless the run was cancelled.
//
// Thread-safety: Run keeps its state on the calling thread and its
// workers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backup/progress.h"
#include "backup/runlog.h"
#include "common/context.h"
#include "restore/plan.h"
#include "restore/reader.h"
#include "restore/target.h"

namespace qs::restore {

struct RunOptions {
  std::string BranchID;  // carried in every progress event
  std::string RunID;     // the same
  int Workers = 3;       // parallel copies, 1 to 5 (times the reader's ReadsPerWorker)
  int64_t ThrottleBytesPerSec = 0;
  bool Verify = false;
  std::function<void(const backup::ProgressEvent&)> OnProgress;  // may be empty; called from workers
  backup::RunLog* Log = nullptr;                                 // may be null
};

struct RunResult {
  std::string Status;  // "success", "partial", "failed" or "cancelled"
  int64_t FilesCopied = 0;
  int64_t FilesSkipped = 0;  // failed or blocked
  int64_t BytesCopied = 0;
  std::string Error;
};

// Writes the plan's files into target. Never returns an error of its own:
// failures are in the result. Status: "cancelled" when ctx ended, else
// "success" when every file was written, "failed" when none of several
// was, "partial" otherwise.
RunResult Run(const ContextPtr& ctx, VersionReader& reader, TargetDir& target, const Plan& plan,
              const RunOptions& opts);

}  // namespace qs::restore
