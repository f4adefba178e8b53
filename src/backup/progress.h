// Progress of a backup run: the event record sent to the user interface, the
// table of files in flight, and the formulas that turn a run's counters into
// percentages, speed and remaining time.
//
// ProgressEvent and ActiveFileProgress are plain values. ActiveTracker is
// safe for concurrent use: every method takes its own lock. ExecProgress is a
// pure function.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/thread_annotations.h"

namespace qs::backup {

// One file in flight.
struct ActiveFileProgress {
  std::string Path;             // relative path
  int64_t FileBytesCopied = 0;  // bytes read so far in the current attempt
  int64_t FileBytesTotal = 0;   // the plan's size of the file (0 for a deletion)
  double FilePercent = 0;       // 0 to 100
};

// {"path","fileBytesCopied","fileBytesTotal","filePercent"}.
Json ToJson(const ActiveFileProgress& f);

// One progress report of a run. "scan" carries only BranchID, RunID, Phase and
// Message; "plan" adds Total and BytesTotal; "exec" fills everything.
struct ProgressEvent {
  std::string BranchID;
  std::string RunID;
  std::string Phase;                            // "scan", "plan" or "exec"
  std::string Action;                           // "exec": "copy" or "delete"; else empty
  std::string CurrentFile;                      // "exec": the oldest file in flight, or empty
  std::vector<ActiveFileProgress> ActiveFiles;  // oldest first
  int64_t Done = 0;                             // files copied + files deleted + operations failed
  int64_t Total = 0;                            // the plan's CopyCount + DeleteCount
  int64_t BytesCopied = 0;                      // plan sizes of the files copied successfully
  int64_t BytesTotal = 0;                       // the plan's BytesToCopy
  int64_t FileBytesCopied = 0;
  int64_t FileBytesTotal = 0;
  double FilePercent = 0;
  double BytesPerSec = 0;
  double ETASeconds = 0;
  std::string Message;  // "Scanning", "Plan ready", or the action
  double Percent = 0;   // 0 to 100
};

// The event's JSON object, keys in field order; "activeFiles" is left out
// when there is no file in flight.
Json ToJson(const ProgressEvent& ev);

// The run's counters as the progress emitter reads them.
struct ExecCounters {
  int64_t Copied = 0;
  int64_t Deleted = 0;
  int64_t Failed = 0;
  int64_t Bytes = 0;
};

// The "exec" event for the given action from the counters, a snapshot of the
// files in flight (oldest first), the seconds since execution started, and
// the plan's operation count and byte total. BranchID and RunID are left
// empty for the caller.
ProgressEvent ExecProgress(const std::string& action, const ExecCounters& c, std::vector<ActiveFileProgress> active,
                           double elapsed, int64_t total, int64_t to_copy);

// The files in flight of one run, in the order they started. A path started
// twice has one entry and two places in the order; one done removes both.
class ActiveTracker {
 public:
  ActiveTracker() = default;
  ActiveTracker(const ActiveTracker&) = delete;
  ActiveTracker& operator=(const ActiveTracker&) = delete;

  // Adds (or replaces) the path's entry with the given total and no bytes.
  void start(const std::string& path, int64_t total);
  // Sets bytes and total of a started path; unknown paths are ignored.
  void update(const std::string& path, int64_t bytes, int64_t total);
  // Forgets the path.
  void done(const std::string& path);
  // Copies of the entries in start order.
  std::vector<ActiveFileProgress> snapshot();

 private:
  Mutex mu_;
  // Invariant: every path in files_ occurs at least once in order_; order_
  // may hold a path twice when it was started twice.
  std::unordered_map<std::string, ActiveFileProgress> files_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
};

}  // namespace qs::backup
