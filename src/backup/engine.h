// The backup engine: runs one backup of a branch at a time per branch.
//
// Run lists the source and the destination, builds the plan, checks the
// destination's free space, logs every source path that could not be read
// and every one that cannot be kept (a "skip" line with status "skipped":
// counted, no failure), replaces entries whose kind changed, makes the
// empty folders the destination lacks and stores links, copies new and
// changed files with up to five parallel workers (each copy through the
// transfer pipeline, three attempts), deletes what is gone from the source
// on the run's own thread, then sets permission bits that differ and the
// folders' times (deepest first, the root's last), writing one run log line
// per operation and reporting progress all along. A source that holds no file
// while its backup does (an unmounted drive) is refused before anything is
// changed. It never returns an error of its own: every failure is in the
// returned RunResult.
//
// Thread-safety: an Engine is shared by the whole program. Run, Cancel,
// IsRunning and Preview may be called from any thread at once; the map of
// running branches is guarded by mu_, which is held only for map operations
// and for calling a cancel function. Runs of different branches are
// independent; a second run of a running branch is refused (a guard for
// every program that runs the engine; the App refuses a second start
// through its own claim before it gets here, and cancels through the
// context it passes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/destination.h"
#include "backup/plan.h"
#include "backup/progress.h"
#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "store/models.h"

namespace qs::backup {

class RunLog;

// Receives every progress event of a run. Called from the run's thread and
// from its copy workers at once, with no lock held; events may arrive out of
// order.
using ProgressFunc = std::function<void(const ProgressEvent&)>;

// What Run is asked to do.
struct RunOptions {
  store::Branch Branch;     // the run uses ID, SourcePath, ExcludePatterns,
                            // ThrottleBytesPerSec, VerifyChecksum, CopyWorkers
  std::string RunID;        // names the log file; sent in every progress event
  DestinationPtr Dest;      // the opened destination; the run owns and closes it
  ProgressFunc OnProgress;  // may be empty
  // Called on the run's thread once the plan is known and the destination
  // has room for it, before anything is changed, and only when the plan
  // changes something (a copy, a deletion or permission bits). Each text it
  // returns is written to the run log as a "version" line; an error fails
  // the run with nothing changed. May be empty.
  std::function<qs::Result<std::vector<std::string>>(const Plan&)> BeforeChange;
  // Source files copied even though their size and time match the backup:
  // the user accepted their new content after the corruption guard kept
  // the backed-up copy (see Branch::CompareContent).
  std::set<std::string> AcceptContent;
};

// How a run ended. (Named RunResult, not Result, so that it does not hide
// the value-or-error template qs::Result<T> inside this namespace.)
struct RunResult {
  std::string Status;        // "success", "partial", "failed" or "cancelled"
  int64_t FilesCopied = 0;   // files copied successfully
  int64_t FilesDeleted = 0;  // files deleted successfully
  int64_t FilesSkipped = 0;  // copies and deletions that failed on all attempts,
                             // and source paths that could not be read
  int64_t BytesCopied = 0;   // plan sizes of the files copied successfully
  backup::Plan Plan;         // the plan, or an empty plan when none was built
  std::string Error;         // empty, or why the run failed or was cancelled
  std::string LogPath;       // the run log's path, or empty when none was made
  // Source files whose content differs from the backup's manifest while
  // their size and time match (possible corruption at the source): their
  // backed-up copies were kept. Path order.
  std::vector<std::string> Suspects;
};

// The log text and the run's error when the corruption guard kept
// backed-up copies.
inline constexpr char kPossibleCorruption[] =
    "the source changed without a new modification time (possible corruption)";

// The error of a run refused because its source holds no file while the
// destination does: a drive that is not mounted looks just like that, and
// mirroring it would delete the whole backup.
inline constexpr char kSourceEmptyError[] =
    "the source folder is empty but its backup is not; nothing was changed (is the source drive connected?)";

// The reason of the "skip" line of a source path that could not be read.
inline constexpr char kReasonUnreadable[] = "unreadable";

// The free space a run wants beyond the bytes it copies (64 MiB).
inline constexpr int64_t kFreeSpaceMargin = 64LL << 20;
// Attempts per copy and per deletion.
inline constexpr int kAttempts = 3;

class Engine {
 public:
  // Where run logs go: the logs folder, created when missing, or the error
  // that prevented it.
  using LogsDirFunc = std::function<qs::Result<std::string>()>;

  explicit Engine(LogsDirFunc logs_dir) : logs_dir_(std::move(logs_dir)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Backs up opts.Branch once, on the calling thread (workers are extra
  // threads that live during the copy phase). ctx is the parent of the run's
  // own context: cancelling it cancels the run. The destination is closed
  // on every way out, before the branch stops counting as running.
  RunResult Run(const ContextPtr& ctx, RunOptions opts);

  // Cancels the branch's run, if one is registered.
  void Cancel(const std::string& branch_id);

  // True from the moment a run of the branch is registered until its Run is
  // about to return.
  bool IsRunning(const std::string& branch_id);

  // The plan of the branch against dst, without running it (see Preview in
  // plan.h); dst stays open.
  qs::Result<Plan> Preview(const ContextPtr& ctx, const store::Branch& branch, Destination& dst);

 private:
  // Steps 3 onwards of a run, once the branch is registered; log receives
  // the run log as soon as it is open, so that Run can close it.
  RunResult RunRegistered(const ContextPtr& ctx, RunOptions& opts, std::unique_ptr<RunLog>& log);

  LogsDirFunc logs_dir_;
  Mutex mu_;
  std::map<std::string, CancelFunc> running_ GUARDED_BY(mu_);  // branch id -> cancel of its run
};

// An engine with no runs, writing run logs to the folder logs_dir gives.
std::unique_ptr<Engine> NewEngine(Engine::LogsDirFunc logs_dir);

}  // namespace qs::backup
